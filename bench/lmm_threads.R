# One phenotype on several threads against one thread, through lmm(), per
# iteration (the time of a chain of niter + 1 iterations less that of one, so
# the set-up is left out; median of 5, one thread and the threads alternating so
# a change of load on the machine falls on both). The design holds marker codes
# (-1/0/1), p = 2000, a BayesA term. Set-ups: 4 threads on 4 free cores; 2
# threads pinned to one core (taskset), where the threads cannot gain and must
# not lose; 4 threads on 2 cores with a competing busy loop on one of them.
# ratio = k threads / 1 thread (below 1: the threads are faster); the kernel
# column is the sweep lmm() chose (threaded_chain_pays(), with its block size).
# Set LUMBRA_BENCH_CORES="a,b,c,d" to choose the four cores (default: the last
# four). Needs Linux's taskset. Run: Rscript bench/lmm_threads.R [quick]
args <- commandArgs(TRUE)
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
p <- 2000

if (length(args) >= 1 && args[1] == "worker") {
  suppressPackageStartupMessages(library(lumbra))
  n <- as.integer(args[2]); threads <- as.integer(args[3])
  set.seed(4)
  Z <- matrix(sample(c(-1, 0, 1), n * p, TRUE), n)
  y <- drop(Z[, 1:20] %*% rnorm(20)) + rnorm(n)
  random <- list(markers = lmm_term(Z, "BayesA"))
  # Long enough that the sweep's occasional trial of the way it does not prefer (one
  # thread or the team) weighs as it does in a real chain.
  niter <- max(30L, as.integer(round(6e8 / (n * p))))
  fit <- function(th, k) suppressWarnings(lmm(y, random = random, threads = th,
                                              control = lmm_control(niter = k, burnin = 0, seed = 1)))
  kernel <- fit(threads, 2)$kernel
  per_iteration <- function(th) {
    elapsed <- function(k) system.time(fit(th, k))[["elapsed"]]
    (elapsed(niter + 1) - elapsed(1)) / niter
  }
  times <- replicate(5, c(one = per_iteration(1), many = per_iteration(threads)))
  cat(median(times["one", ]), median(times["many", ]), kernel, sep = "\t")
  quit(save = "no")
}

quick <- "quick" %in% args
cores <- parallel::detectCores()
four <- as.integer(strsplit(Sys.getenv("LUMBRA_BENCH_CORES", paste(cores - 4:1, collapse = ",")), ",")[[1]])
run_worker <- function(cpus, n, threads) {
  out <- system2("taskset", c("-c", paste(cpus, collapse = ","), "Rscript", "--vanilla", shQuote(script), "worker",
                               n, threads), stdout = TRUE)
  fields <- strsplit(out[length(out)], "\t")[[1]]
  list(one = as.numeric(fields[1]), many = as.numeric(fields[2]), kernel = fields[3])
}
busy_loop <- function(cpu) {
  pid_file <- tempfile()
  system(sprintf("taskset -c %d sh -c 'echo $$ > %s; while :; do :; done' &", cpu, pid_file))
  Sys.sleep(0.3)
  readLines(pid_file)
}
setups <- list(
  list(name = "4 threads, 4 free cores", cpus = four, threads = 4, busy = FALSE,
       sizes = if (quick) c(10000, 50000) else c(2000, 5000, 10000, 20000, 50000)),
  list(name = sprintf("2 threads, one core (taskset -c %d)", four[1]), cpus = four[1], threads = 2, busy = FALSE,
       sizes = if (quick) 10000 else c(5000, 10000, 50000)),
  list(name = "4 threads, 2 cores, one busy", cpus = four[1:2], threads = 4, busy = TRUE,
       sizes = if (quick) 10000 else c(10000, 50000)))
# Other work on the machine takes cores from the "free" ones: the load says how much.
if (file.exists("/proc/loadavg")) cat("load average at start:", readLines("/proc/loadavg"), "\n")
cat(sprintf("%-52s %12s %12s %7s  %s\n", "workload (ms per iteration)", "1 thread", "k threads", "ratio",
            "kernel at k threads"))
for (setup in setups) {
  pid <- if (setup$busy) busy_loop(setup$cpus[2]) else NULL
  for (n in setup$sizes) {
    r <- run_worker(setup$cpus, n, setup$threads)
    cat(sprintf("%-52s %12.3f %12.3f %7.2f  %s\n", sprintf("%s, n=%d p=%d", setup$name, n, p),
                1000 * r$one, 1000 * r$many, r$many / r$one, r$kernel))
    flush.console()
  }
  if (!is.null(pid)) tools::pskill(as.integer(pid))
}
if (file.exists("/proc/loadavg")) cat("load average at end:", readLines("/proc/loadavg"), "\n")
