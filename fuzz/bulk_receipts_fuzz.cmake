# The list reader of the bulk receipt route.
morvane_fuzz_target(fuzz_bulk_receipts bulk_receipts_fuzz.cpp morvane_http)
