# Runs the R lines `setup` in a child R process with this library path, then `call`
# under a handler for interrupts, and sends the child SIGINT half a second after the
# setup (the process id is written inside the handler's reach, so a child slowed by a
# busy machine cannot take the signal before the handler is in place); then the lines
# `after`, which print a line starting "alive". Returns the child's non-empty output
# lines: "interrupted" (or "finished"), then what `after` printed.
interrupt_in_child <- function(setup, call, after) {
  dir <- tempfile("interrupt-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  pid_file <- file.path(dir, "pid")
  script <- file.path(dir, "run.R")
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "library(lumbra)",
    setup,
    sprintf("r <- tryCatch({writeLines(as.character(Sys.getpid()), %s); %s}, interrupt = function(e) 'interrupted')",
            deparse(pid_file), call),
    "cat(if (identical(r, 'interrupted')) 'interrupted' else 'finished', '\\n')",
    after), script)
  output <- file.path(dir, "out")
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script), stdout = output, stderr = output, wait = FALSE)
  for (i in 1:300) if (file.exists(pid_file) && length(readLines(pid_file)) == 1) break else Sys.sleep(0.1)
  Sys.sleep(0.5)
  tools::pskill(as.integer(readLines(pid_file)), tools::SIGINT)
  for (i in 1:300) if (any(grepl("alive", readLines(output)))) break else Sys.sleep(0.1)
  lines <- trimws(readLines(output))
  lines[nzchar(lines)]
}
