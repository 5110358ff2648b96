# (no benchmarks for SHA-1, PKCS#7 or check digits)
