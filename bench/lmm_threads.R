# One phenotype on several threads against one thread, per iteration (median of 5),
# in three set-ups: 2 threads on 2 free cores; 2 threads pinned to one core
# (taskset -c 0); 4 threads on 2 cores with a competing busy loop on one of them.
# The design holds marker codes (-1/0/1). "ours" is the sweep lmm() runs (the size
# rule of threaded_chain_pays() picks the threaded sweep or one thread), "raw" the
# threaded sweep as clmm runs it when asked, "peer" one thread; ratio = ours / peer
# (below 1: the threads are faster). Set LUMBRA_BENCH_CORES="a,b" to choose the two
# cores (default: the last two).
# Needs Linux's taskset. Run: Rscript bench/lmm_threads.R [quick]
args <- commandArgs(TRUE)
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
p <- 2000

if (length(args) >= 1 && args[1] == "worker") {
  suppressPackageStartupMessages(library(lumbra))
  n <- as.integer(args[2]); threads <- as.integer(args[3])
  set.seed(4)
  Z <- matrix(sample(c(-1, 0, 1), n * p, TRUE), n)
  y <- drop(Z[, 1:20] %*% rnorm(20)) + rnorm(n)
  # Long enough that the sweep's occasional trial of the way it does not prefer (one
  # thread or the team) weighs as it does in a real chain.
  niter <- max(20L, as.integer(round(3e8 / (n * p))))
  settings <- function(method) list(scale = 0.001, df = 5, sparse_or_dense = "dense", method = method)
  control <- function(k) list(niter = k, burnin = 0, full_output = FALSE, verbose = FALSE, scale_e = 1, df_e = 5,
                              seed = 1)
  run <- function(th, k) .Call("clmm", list(y), matrix(1, n, 1), settings("fixed"), list(Z), list(settings("BayesA")),
                               control(k), 0L, as.integer(th), PACKAGE = "lumbra")
  plan <- lumbra:::sampler_plan(1, n, p + 1, threads)
  # Per iteration: the time of niter + 1 iterations less that of 1, so the call's
  # set-up (the compact copy of the codes, the terms) is left out. One thread and
  # the threads alternate, five times each, and each keeps its median, so a change
  # of load on the machine falls on both.
  per_iteration <- function(th) {
    elapsed <- function(k) system.time(run(th, k))[["elapsed"]]
    (elapsed(niter + 1) - elapsed(1)) / niter
  }
  times <- replicate(5, c(one = per_iteration(1), raw = per_iteration(threads)))
  t_one <- median(times["one", ])
  t_raw <- median(times["raw", ])
  t_ours <- if (plan$threads == 1) t_one else t_raw
  cat(t_ours, t_raw, t_one, plan$kernel, sep = "\t")
  quit(save = "no")
}

quick <- "quick" %in% args
sizes <- if (quick) c(500, 10000) else c(500, 2000, 10000, 50000)
cores <- parallel::detectCores()
# Two cores of the upper half of the machine, away from core 0.
pair <- as.integer(strsplit(Sys.getenv("LUMBRA_BENCH_CORES", paste(cores - 2, cores - 1, sep = ",")), ",")[[1]])
run_worker <- function(cpus, n, threads) {
  out <- system2("taskset", c("-c", paste(cpus, collapse = ","), "Rscript", "--vanilla", shQuote(script), "worker",
                               n, threads), stdout = TRUE)
  fields <- strsplit(out[length(out)], "\t")[[1]]
  list(ours = as.numeric(fields[1]), raw = as.numeric(fields[2]), one = as.numeric(fields[3]), kernel = fields[4])
}
busy_loop <- function(cpu) {
  pid_file <- tempfile()
  system(sprintf("taskset -c %d sh -c 'echo $$ > %s; while :; do :; done' &", cpu, pid_file))
  Sys.sleep(0.3)
  readLines(pid_file)
}
setups <- list(
  list(name = "2 threads, 2 free cores", cpus = pair, threads = 2, busy = FALSE),
  list(name = "2 threads, one core (taskset -c 0)", cpus = 0, threads = 2, busy = FALSE),
  list(name = "4 threads, 2 cores, one busy", cpus = pair, threads = 4, busy = TRUE))
# Other work on the machine takes cores from the "free" ones: the load says how much.
if (file.exists("/proc/loadavg")) cat("load average at start:", readLines("/proc/loadavg"), "\n")
cat(sprintf("%-52s %11s %11s %11s %7s %7s  %s\n", "workload (ms per iteration)", "ours", "raw", "peer (1 th)",
            "ratio", "raw/1", "kernel of ours"))
for (setup in setups) {
  pid <- if (setup$busy) busy_loop(setup$cpus[2]) else NULL
  for (n in sizes) {
    r <- run_worker(setup$cpus, n, setup$threads)
    cat(sprintf("%-52s %11.3f %11.3f %11.3f %7.2f %7.2f  %s\n", sprintf("%s, n=%d p=%d", setup$name, n, p),
                1000 * r$ours, 1000 * r$raw, 1000 * r$one, r$ours / r$one, r$raw / r$one, r$kernel))
    flush.console()
  }
  if (!is.null(pid)) tools::pskill(as.integer(pid))
}
