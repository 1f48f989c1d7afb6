# The parsers of what reaches the driver from outside besides devices and receipts: the HTTP
# engine's request reader (over a loopback connection), the guards in front of the handlers
# and the listings' paths; the cloud's answers and their HTTP date, and the cloud key file;
# the release catalogue, checksum and signature files and the release archive's ZIP reader.
morvane_fuzz_target(fuzz_http_request http_request_fuzz.cpp morvane_http)
morvane_fuzz_target(fuzz_request_guards request_guards_fuzz.cpp morvane_http morvane_setup)
morvane_fuzz_target(fuzz_folder_listing folder_listing_fuzz.cpp morvane_http)
morvane_fuzz_target(fuzz_cloud_answer cloud_answer_fuzz.cpp morvane_cloud)
morvane_fuzz_target(fuzz_http_date http_date_fuzz.cpp morvane_cloud)
morvane_fuzz_target(fuzz_key_file key_file_fuzz.cpp morvane_cloud)
morvane_fuzz_target(fuzz_release_catalogue release_catalogue_fuzz.cpp morvane_updater)
morvane_fuzz_target(fuzz_release_signature release_signature_fuzz.cpp morvane_updater)
morvane_fuzz_target(fuzz_zip_archive zip_archive_fuzz.cpp morvane_updater)
