# The compiled sources as the build sees them: every source file is built, and every
# object's rule in src/Makevars names each package header the source reaches through
# its includes, so a changed header rebuilds what includes it. Folders include only
# the folders below them. Runs from a checkout; an installed package has no sources.

source_root <- function() {
  root <- normalizePath(file.path(testthat::test_path(), "..", "..", "src"), mustWork = FALSE)
  if (!file.exists(file.path(root, "Makevars"))) skip("no package sources here")
  root
}

package_includes <- function(root, file) {
  lines <- readLines(file.path(root, file), warn = FALSE)
  found <- sub('^#include "([^"]+)".*$', "\\1", grep('^#include "', lines, value = TRUE))
  found[file.exists(file.path(root, found))]
}

test_that("every source is built and every header it reaches is a dependency of its object", {
  root <- source_root()
  makevars <- readLines(file.path(root, "Makevars"))
  joined <- paste(gsub("\\\\$", " ", makevars), collapse = "\n")
  sources <- list.files(root, pattern = "\\.cpp$", recursive = TRUE)
  sources <- setdiff(sources, "lumbra.cpp")
  objects <- unlist(regmatches(joined, gregexpr("[a-z_0-9]+/[a-z_0-9]+\\.o", joined)))
  expect_setequal(unique(objects), sub("cpp$", "o", sources))
  for (source in sources) {
    reached <- character(0)
    todo <- package_includes(root, source)
    while (length(todo)) {
      header <- todo[1]
      todo <- todo[-1]
      if (header %in% reached) next
      reached <- c(reached, header)
      todo <- c(todo, package_includes(root, header))
    }
    object <- sub("cpp$", "o", source)
    rule <- grep(paste0("^", object, ":"), makevars, value = TRUE)
    expect_length(rule, 1)
    listed <- strsplit(sub("^[^:]+:", "", rule), " +")[[1]]
    expect_true(all(c(source, reached) %in% listed), label = paste("dependencies of", object))
  }
})

test_that("folders include only the folders below them", {
  root <- source_root()
  order <- c("memory", "linalg", "text", "genotypes", "plink", "quality", "reml", "association", "methods", "mcmc",
             "interface")
  expect_setequal(setdiff(list.dirs(root, full.names = FALSE, recursive = FALSE), ""), order)
  for (folder in order) {
    for (file in list.files(file.path(root, folder))) {
      used <- dirname(package_includes(root, file.path(folder, file)))
      used <- intersect(used, order)
      expect_true(all(match(used, order) <= match(folder, order)),
                  label = sprintf("includes of %s/%s", folder, file))
    }
  }
})
