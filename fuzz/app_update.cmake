# The desktop application's update feed (read after its signature was checked) and the
# publication date of its releases.
morvane_fuzz_target(fuzz_app_update_feed app_update_feed_fuzz.cpp morvane_app_update)
