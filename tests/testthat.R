library(testthat)
library(lumbra)

test_check("lumbra")
