# The JSON sale receipt decoder, its checks and its command builders.
morvane_fuzz_target(fuzz_sale_receipt sale_receipt_fuzz.cpp morvane_sale)
