# No benchmarks: the renderer runner, the TIFF binding and the proxy tunnel
# spend their time in the programs, library and peers they drive.
