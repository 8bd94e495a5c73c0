# Column statistics against base R on a 5000 x 50000 double matrix.
# Usage: Rscript bench/colstats.R [rows] [columns] [repeats]
library(lumbra)
args <- as.integer(commandArgs(TRUE))
n <- if (length(args) >= 1) args[1] else 5000L
m <- if (length(args) >= 2) args[2] else 50000L
repeats <- if (length(args) >= 3) args[3] else 5L

set.seed(1)
X <- matrix(runif(as.double(n) * m, -1, 1), n, m)

# Median elapsed seconds of each workload, run in turn so drift hits both alike.
time_pair <- function(ours, peer) {
  t_ours <- t_peer <- numeric(repeats)
  for (r in seq_len(repeats)) {
    t_ours[r] <- system.time(ours())[["elapsed"]]
    t_peer[r] <- system.time(peer())[["elapsed"]]
  }
  c(ours = median(t_ours), peer = median(t_peer))
}

rows <- list(
  "cmaf vs colMeans" = time_pair(function() .Call("cmaf", X, PACKAGE = "lumbra"),
                                 function() colMeans(X)),
  "ccolmv means vs colMeans" = time_pair(function() .Call("ccolmv", X, FALSE, PACKAGE = "lumbra"),
                                         function() colMeans(X)),
  "ccolmv variances vs colMeans" = time_pair(function() .Call("ccolmv", X, TRUE, PACKAGE = "lumbra"),
                                             function() colMeans(X)),
  "ccolmv variances vs apply(X, 2, var)" = time_pair(function() .Call("ccolmv", X, TRUE, PACKAGE = "lumbra"),
                                                     function() apply(X, 2, var)))

cat(sprintf("%d x %d doubles (%.1f GB), median of %d runs\n", n, m, 8 * as.double(n) * m / 1e9, repeats))
cat(sprintf("%-40s %10s %10s %8s\n", "workload", "ours (s)", "peer (s)", "ratio"))
for (name in names(rows))
  cat(sprintf("%-40s %10.3f %10.3f %8.2f\n", name, rows[[name]][["ours"]], rows[[name]][["peer"]],
              rows[[name]][["ours"]] / rows[[name]][["peer"]]))
