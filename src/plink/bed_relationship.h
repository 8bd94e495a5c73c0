// Relationship matrices of the individuals of a .bed file, accumulated over blocks of
// markers decoded straight from the file. Each block is the block of the genotype
// matrix with every missing call replaced by its marker's mean over the observed
// calls, and each marker enters with the same centring and scaling as in
// relationship_matrices.h, so the result is that of the in-memory functions on the
// imputed matrix up to the order of the sums.
//
// Where the form has an integer route (genomic without weights, additive_vanraden,
// dominance), blocks are decoded to codes instead: without missing calls their exact
// statistics are summed into the result and finished by relationship_in_place, the
// same bits as the in-memory functions on the codes; with missing calls the imputed
// route of imputed_relationship.h, the same bits for every thread count, block size
// and split into chunks.
#ifndef LUMBRA_PLINK_BED_RELATIONSHIP_H
#define LUMBRA_PLINK_BED_RELATIONSHIP_H

#include <cstddef>
#include <vector>

#include "linalg/blocked_product.h"
#include "genotypes/imputed_relationship.h"
#include "plink/plink_bed.h"

namespace lumbra {

enum class relationship_form { genomic, additive_vanraden, additive_yang, dominance };

struct bed_relationship_request {
  relationship_form form = relationship_form::genomic;
  // The markers used, 0-based, in order; none may be constant once imputed.
  std::vector<int> variants;
  bool count_second_allele = false;
  // Genomic form only: null for the plain form, else one weight per used marker.
  const double* weights = nullptr;
  double lambda = 0.0;
  // Markers decoded at a time (as doubles; eight times as many as codes, the same bytes).
  std::size_t block_markers = 1024;
  // Set by a caller that has counted the calls: no used marker has a missing call.
  bool complete = false;
};

// Adds the `count` listed variants (0-based) of `source` to `numerator` in blocks of
// `block` markers, their missing calls imputed by the variant's mean.
void add_imputed_variants(const bed::file& source, bool count_second_allele, const int* variants, std::size_t count,
                          std::size_t block, imputed_numerator& numerator, code_form form,
                          const product_settings& settings);

// Writes the samples x samples matrix into `result` (column-major, leading
// dimension samples), which the caller provides; nothing else of that size is held.
void bed_relationship(const bed::file& source, const bed_relationship_request& request,
                      const product_settings& settings, double* result);

}  // namespace lumbra

#endif
