# CRAN allows tests at most 2 cores; the default of half the machine's cores is
# tested by itself in test-r-threads.R.
options(lumbra.threads = 2L)
