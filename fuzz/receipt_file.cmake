# The receipt-file reader and line validation.
morvane_fuzz_target(fuzz_receipt_file receipt_file_fuzz.cpp morvane_receipt)
