# The entry points with a `threads` argument set the OpenMP default team size of R's
# thread and leave it set. The package's functions run them through
# `with_thread_default()`, which puts back the default found before the call, so that
# other packages' parallel code in the same session keeps its own setting.

thread_default <- function() .Call("cthread_default", PACKAGE = "lumbra")

set_thread_default <- function(team) invisible(.Call("cset_thread_default", team, PACKAGE = "lumbra"))

# Evaluates `expr` (a call of an entry point that sets the thread count) and restores
# the OpenMP default afterwards, also when `expr` fails or is interrupted.
with_thread_default <- function(expr) {
  old <- thread_default()
  on.exit(set_thread_default(old))
  expr
}
