# The desktop application's own inputs: the driver's output lines, settings.json and the page's
# command arguments.
morvane_fuzz_target(fuzz_app_event_line app_event_line_fuzz.cpp morvane_app_core)
morvane_fuzz_target(fuzz_app_settings app_settings_fuzz.cpp morvane_app_shell)
morvane_fuzz_target(fuzz_app_page_args app_page_args_fuzz.cpp morvane_app_shell)
