// Native routines of the products with centred genotypes read block by block:
// cbed_centred_products (a .bed file), cmatrix_centred_products (a matrix in memory).
#include <cmath>
#include <stdexcept>
#include <vector>

#include "association/centred_products.h"
#include "interface/bed_arguments.h"
#include "interface/convert.h"
#include "interface/export.h"
#include "interface/failure.h"
#include "interface/kernel_choice.h"
#include "interface/threads.h"
#include "interface/wrap.h"
#include "plink/plink_bed.h"

namespace {

SEXP wrap_products(const lumbra::centred_products_result& found) {
  lumbra::named_list out;
  out.add("product", lumbra::wrap_matrix(found.product));
  out.add("means", lumbra::wrap_vector(found.means));
  out.add("squares", lumbra::wrap_vector(found.squares));
  return out.finish();
}

// The kind of product (1 C' V, 2 C V, 3 C C' V) and its block V, checked against
// the rows and markers read.
struct product_request {
  product_request(SEXP kind_code, SEXP V, Eigen::Index rows, Eigen::Index markers)
      : block(lumbra::as_dense_matrix(V)) {
    const int code = lumbra::as_int(kind_code);
    if (code < 1 || code > 3) throw std::invalid_argument("unknown kind of centred product");
    kind = static_cast<lumbra::centred_product>(code - 1);
    const Eigen::Index wanted = kind == lumbra::centred_product::times ? markers : rows;
    if (block.rows() != wanted) throw std::invalid_argument("the block does not conform to the genotypes read");
  }
  lumbra::dense_matrix block;
  lumbra::centred_product kind;
};

}  // namespace

LUMBRA_ENTRY SEXP cbed_centred_products(SEXP path, SEXP samples, SEXP variants, SEXP columns, SEXP rows,
                                        SEXP count_second, SEXP V, SEXP kind, SEXP threads) {
  return lumbra::run_entry([&] {
    const int team = lumbra::apply_thread_count(threads, lumbra::eigen_threads::own_teams);
    const lumbra::bed_arguments file(path, samples, variants, columns, rows);
    const lumbra::bed::decoder codes(lumbra::as_flag(count_second), NA_REAL);
    const Eigen::Index m = static_cast<Eigen::Index>(file.variants.size());
    const product_request request(kind, V, static_cast<Eigen::Index>(file.row_count()), m);
    lumbra::packed_markers source;
    source.stride = static_cast<Eigen::Index>(file.source.stride());
    source.samples = static_cast<Eigen::Index>(file.source.samples());
    for (int call = 0; call < 4; ++call) {
      source.value[call] = codes.code(call);
      source.missing[call] = std::isnan(codes.code(call));
    }
    source.rows = file.row_list();
    source.row_count = static_cast<Eigen::Index>(file.row_count());
    source.read = [&](Eigen::Index first, Eigen::Index count, unsigned char* out) {
      file.source.read_list(file.variants.data() + first, static_cast<std::size_t>(count), out);
    };
    lumbra::product_settings settings = lumbra::product_settings_for(team);
    return wrap_products(lumbra::centred_products(source, m, request.block, request.kind, settings));
  });
}

LUMBRA_ENTRY SEXP cmatrix_centred_products(SEXP X, SEXP columns, SEXP rows, SEXP V, SEXP kind, SEXP threads) {
  return lumbra::run_entry([&] {
    const int team = lumbra::apply_thread_count(threads, lumbra::eigen_threads::own_teams);
    const lumbra::dense_matrix genotypes = lumbra::as_dense_matrix(X);
    const std::vector<int> chosen = lumbra::as_zero_based(columns, static_cast<int>(genotypes.cols()), "columns");
    const std::vector<int> kept = lumbra::as_zero_based(rows, static_cast<int>(genotypes.rows()), "rows");
    const Eigen::Index n = static_cast<Eigen::Index>(kept.size());
    const product_request request(kind, V, n, static_cast<Eigen::Index>(chosen.size()));
    const lumbra::marker_fill fill = [&](Eigen::Index first, Eigen::Index count, double* out) {
#pragma omp parallel for schedule(static) num_threads(team) if (team > 1 && count > 1)
      for (Eigen::Index j = 0; j < count; ++j) {
        const double* x = genotypes.data() + static_cast<Eigen::Index>(chosen[first + j]) * genotypes.rows();
        double* column = out + j * n;
        // A missing call is its marker's mean over the observed calls of all rows
        // (0 without any), as a .bed block fills it.
        double sum = 0;
        Eigen::Index observed = 0;
        for (Eigen::Index i = 0; i < genotypes.rows(); ++i)
          if (!std::isnan(x[i])) {
            sum += x[i];
            ++observed;
          }
        const double mean = observed > 0 ? sum / static_cast<double>(observed) : 0;
        for (Eigen::Index i = 0; i < n; ++i) column[i] = std::isnan(x[kept[i]]) ? mean : x[kept[i]];
      }
      lumbra::check_interrupt();
    };
    return wrap_products(lumbra::centred_products(fill, n, static_cast<Eigen::Index>(chosen.size()), request.block,
                                                  request.kind, lumbra::product_settings_for(team)));
  });
}
