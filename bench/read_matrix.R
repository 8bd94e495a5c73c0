# read_matrix(), the strict reader: one row per workload with our time, the peer's and
# their ratio (peer / ours: above 1 means we are faster), side by side in this run,
# medians of interleaved repetitions.
#
#   Rscript bench/read_matrix.R [repetitions]
suppressPackageStartupMessages(library(lumbra))

args <- commandArgs(trailingOnly = TRUE)
repetitions <- if (length(args) >= 1) as.integer(args[1]) else 3L

elapsed <- function(expr) {
  gc(FALSE)
  unname(system.time(expr)[["elapsed"]])
}
compare <- function(ours, peer) apply(replicate(repetitions, c(elapsed(ours()), elapsed(peer()))), 1, median)
report <- function(workload, megabytes, t, note = "")
  cat(sprintf("%-58s MB/s ours %7.1f  peer %7.1f  ratio %6.2f  %s\n", workload, megabytes / t[1],
              megabytes / t[2], t[2] / t[1], note))

set.seed(1)
n <- 2000
p <- 5000
values <- matrix(round(rnorm(n * p), 4), n, p)
values[sample(length(values), length(values) / 100)] <- NA
plain <- tempfile(fileext = ".txt")
write.table(values, plain, row.names = FALSE, col.names = FALSE, quote = FALSE)
codes <- matrix(sample(c(0L, 1L, 2L, NA), n * p, TRUE, prob = c(0.4, 0.4, 0.19, 0.01)), n, p)
raw <- tempfile(fileext = ".raw")
ids <- data.frame(FID = paste0("f", seq_len(n)), IID = paste0("i", seq_len(n)), PAT = 0, MAT = 0, SEX = 1,
                  PHENOTYPE = -9)
colnames(codes) <- paste0("rs", seq_len(p), "_A")
write.table(cbind(ids, codes), raw, row.names = FALSE, quote = FALSE)
rm(values, codes)
on.exit(unlink(c(plain, raw)))
mb_plain <- file.size(plain) / 1e6
mb_raw <- file.size(raw) / 1e6
cat(sprintf("files: %.1f MB of decimals (1 %% NA), %.1f MB PLINK .raw layout; repetitions %d\n\n",
            mb_plain, mb_raw, repetitions))

t <- compare(function() read_matrix(plain), function() .Call("cscanx", plain, PACKAGE = "lumbra"))
report("read_matrix 2000x5000 decimals vs cscanx (lenient)", mb_plain, t, "cost of the checks")
t <- compare(function() read_matrix(plain), function() matrix(scan(plain, quiet = TRUE), ncol = p, byrow = TRUE))
report("read_matrix 2000x5000 decimals vs scan", mb_plain, t)
if (requireNamespace("data.table", quietly = TRUE)) {
  t <- compare(function() read_matrix(plain),
               function() as.matrix(data.table::fread(plain, header = FALSE, sep = " ", nThread = 1)))
  report("read_matrix 2000x5000 decimals vs fread(nThread = 1) + as.matrix", mb_plain, t)
  t <- compare(function() read_matrix(raw, header = TRUE, id_columns = 6, row_names = 2),
               function() {
                 d <- data.table::fread(raw, header = TRUE, sep = " ", nThread = 1)
                 m <- as.matrix(d[, -(1:6)])
                 rownames(m) <- d$IID
                 m
               })
  report("read_matrix 2000x5000 .raw layout vs fread(nThread = 1) + as.matrix", mb_raw, t)
}
