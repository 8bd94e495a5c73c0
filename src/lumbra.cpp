// The compiled code of the package lives in the subdirectories that src/Makevars
// lists (interface; memory, linalg, text, genotypes, plink;
// association, methods, mcmc). R's package checks look
// for a source file at the top of src/; this file is that marker and defines nothing.
