// Native routines of the products with centred genotypes read block by block:
// cbed_centred_products (a .bed file), cmatrix_centred_products (a matrix in memory),
// and the leave-one-chromosome-out sums of squares products cbed_left_out_products,
// cmatrix_left_out_products.
#include <cmath>
#include <stdexcept>
#include <vector>

#include "association/centred_products.h"
#include "association/left_out_products.h"
#include "interface/bed_arguments.h"
#include "interface/convert.h"
#include "interface/export.h"
#include "interface/failure.h"
#include "interface/kernel_choice.h"
#include "interface/threads.h"
#include "interface/wrap.h"
#include "plink/plink_bed.h"

namespace {

// Multiplies centred genotypes by a block V while fetching the markers in runs, so a .bed file is
// not first turned into one matrix of doubles. Each entry sets the thread count, checks its R
// arguments in a request struct, and wraps its source in a callback that delivers markers by
// position in the chosen list. lumbra::centred_products pulls from that callback; the left-out
// entries put one more callback around it, which lumbra::left_out_products calls for a run of
// markers. The callbacks refer to locals of the entry, so they are valid only while it runs.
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
  // `rows` and `markers` are the counts after selection, not the dimensions of the file or matrix
  // behind them.
  product_request(SEXP kind_code, SEXP V, Eigen::Index rows, Eigen::Index markers)
      : block(lumbra::as_dense_matrix(V)) {
    const int code = lumbra::as_int(kind_code);
    if (code < 1 || code > 3) throw std::invalid_argument("unknown kind of centred product");
    // The cast ties R's codes to the order of the enumerators: code 1 becomes value 0, code 3
    // value 2. Reordering lumbra::centred_product would silently change which product R gets.
    kind = static_cast<lumbra::centred_product>(code - 1);
    // C has a row per kept row and a column per chosen marker, so only C V needs V to have a row
    // per marker. With 100 rows and 20 markers, kind 2 wants 20 rows in V, and kinds 1 and 3 want
    // 100.
    const Eigen::Index wanted = kind == lumbra::centred_product::times ? markers : rows;
    if (block.rows() != wanted) throw std::invalid_argument("the block does not conform to the genotypes read");
  }
  lumbra::dense_matrix block;
  lumbra::centred_product kind;
};

// The packed calls of a .bed file's markers `file.variants` for its rows.
lumbra::packed_markers packed_source(const lumbra::bed_arguments& file, SEXP count_second) {
  const lumbra::bed::decoder codes(lumbra::as_flag(count_second), NA_REAL);
  lumbra::packed_markers source;
  source.stride = static_cast<Eigen::Index>(file.source.stride());
  // The samples are those of the whole file, since a packed marker holds them all; the chosen rows
  // are given separately by `rows` and `row_count` below.
  source.samples = static_cast<Eigen::Index>(file.source.samples());
  for (int call = 0; call < 4; ++call) {
    source.value[call] = codes.code(call);
    // Which of the four codes is missing is asked of the decoder, which was given NA_REAL for it,
    // so no code is fixed here. The value stored at that code stays NaN.
    source.missing[call] = std::isnan(codes.code(call));
  }
  source.rows = file.row_list();
  source.row_count = static_cast<Eigen::Index>(file.row_count());
  // `first` is a position in file.variants, not in the file: with variants {4, 9, 12}, first = 1
  // and count = 2 read 9 and 12. The capture is by reference, so `file` has to outlive the
  // returned source and all copies of it.
  source.read = [&file](Eigen::Index first, Eigen::Index count, unsigned char* out) {
    file.source.read_list(file.variants.data() + first, static_cast<std::size_t>(count), out);
  };
  return source;
}

// A genotype matrix in memory, its markers `columns` and rows `rows` (1-based),
// checked; `fill` writes markers of that list for those rows.
struct matrix_markers {
  matrix_markers(SEXP X, SEXP columns, SEXP rows)
      : genotypes(lumbra::as_dense_matrix(X)),
        chosen(lumbra::as_zero_based(columns, static_cast<int>(genotypes.cols()), "columns")),
        kept(lumbra::as_zero_based(rows, static_cast<int>(genotypes.rows()), "rows")) {}
  // The number of kept rows, which can be smaller than genotypes.rows(); it is also the column
  // length that fill() writes.
  Eigen::Index rows() const { return static_cast<Eigen::Index>(kept.size()); }
  Eigen::Index markers() const { return static_cast<Eigen::Index>(chosen.size()); }

  // Markers [first, first + count) of the list on `team` threads.
  void fill(int team, Eigen::Index first, Eigen::Index count, double* out) const {
    const Eigen::Index n = rows();
#pragma omp parallel for schedule(static) num_threads(team) if (team > 1 && count > 1)
    // Each pass writes only its own column of `out`, so the threads need no locking.
    for (Eigen::Index j = 0; j < count; ++j) {
      // The step between columns is the full row count, as the kept rows are picked later. With 8
      // rows and chosen[first + j] = 5, the column starts at element 40.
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
      // With x = {0, NA, 2, 1} and kept = {1, 2}, the sum 3 over 3 observed calls gives mean 1,
      // and the column becomes {1, 2}. Without the test, a marker with no observed call would
      // divide 0 by 0 and put NaN into the product.
      const double mean = observed > 0 ? sum / static_cast<double>(observed) : 0;
      for (Eigen::Index i = 0; i < n; ++i) column[i] = std::isnan(x[kept[i]]) ? mean : x[kept[i]];
    }
    // R's interrupt check belongs on R's own thread, hence its place after the parallel loop. For
    // the same reason fill() must not be called from inside another parallel region.
    lumbra::check_interrupt();
  }

  // Must stay declared before `chosen` and `kept`: members are initialised in this order, and both
  // lists are checked against its dimensions.
  lumbra::dense_matrix genotypes;
  std::vector<int> chosen, kept;
};

// The block V (of `rows` rows), the segments' sizes (non-negative, adding up to
// `markers`) and each column's segment left out (0 for none, else 1-based), checked.
struct left_out_request {
  left_out_request(SEXP sizes_value, SEXP left_out_value, SEXP V, Eigen::Index rows, Eigen::Index markers)
      : block(lumbra::as_dense_matrix(V)) {
    if (block.rows() != rows) throw std::invalid_argument("the block does not conform to the genotypes read");
    const Eigen::Index columns = block.cols();
    // The type is tested before INTEGER() is used on the value, so sizes passed from R as doubles
    // are refused, not converted.
    if (TYPEOF(sizes_value) != INTSXP) throw std::invalid_argument("segment sizes must be integers");
    Eigen::Index total = 0;
    for (R_xlen_t s = 0; s < XLENGTH(sizes_value); ++s) {
      const int size = INTEGER(sizes_value)[s];
      if (size == NA_INTEGER || size < 0) throw std::invalid_argument("segment sizes must be non-negative");
      sizes.push_back(size);
      // Summed as Eigen::Index, so many large segments cannot overflow an int. Empty segments are
      // allowed: sizes {3, 0, 2} fit 5 markers.
      total += size;
    }
    if (total != markers) throw std::invalid_argument("segment sizes do not add up to the markers read");
    if (TYPEOF(left_out_value) != INTSXP || XLENGTH(left_out_value) != columns)
      throw std::invalid_argument("one segment left out per column is needed");
    for (R_xlen_t j = 0; j < columns; ++j) {
      const int s = INTEGER(left_out_value)[j];
      // The upper bound is inclusive because segments count from 1: with 3 segments, 0 to 3 pass
      // and 4 is refused.
      if (s == NA_INTEGER || s < 0 || s > static_cast<int>(sizes.size()))
        throw std::invalid_argument("a segment left out is not one of the segments");
      left_out.push_back(s);
    }
  }
  lumbra::dense_matrix block;
  std::vector<Eigen::Index> sizes;
  // Kept as R gave them, one per column of the block: 0 still means none, and segment s is sizes[s
  // - 1].
  std::vector<int> left_out;
};

}  // namespace

LUMBRA_ENTRY SEXP cbed_centred_products(SEXP path, SEXP samples, SEXP variants, SEXP columns, SEXP rows,
                                        SEXP count_second, SEXP V, SEXP kind, SEXP threads) {
  return lumbra::run_entry([&] {
    const int team = lumbra::apply_thread_count(threads, lumbra::eigen_threads::own_teams);
    const lumbra::bed_arguments file(path, samples, variants, columns, rows);
    const Eigen::Index m = static_cast<Eigen::Index>(file.variants.size());
    // Built before the packed source, so a block of the wrong shape fails before any product is
    // started.
    const product_request request(kind, V, static_cast<Eigen::Index>(file.row_count()), m);
    const lumbra::packed_markers source = packed_source(file, count_second);
    return wrap_products(lumbra::centred_products(source, m, request.block, request.kind,
                                                  lumbra::product_settings_for(team)));
  });
}

LUMBRA_ENTRY SEXP cmatrix_centred_products(SEXP X, SEXP columns, SEXP rows, SEXP V, SEXP kind, SEXP threads) {
  return lumbra::run_entry([&] {
    const int team = lumbra::apply_thread_count(threads, lumbra::eigen_threads::own_teams);
    const matrix_markers source(X, columns, rows);
    const product_request request(kind, V, source.rows(), source.markers());
    // Binds the thread count, which a marker_fill does not carry, and passes positions in the
    // chosen columns straight on.
    const lumbra::marker_fill fill = [&](Eigen::Index first, Eigen::Index count, double* out) {
      source.fill(team, first, count, out);
    };
    return wrap_products(lumbra::centred_products(fill, source.rows(), source.markers(), request.block, request.kind,
                                                  lumbra::product_settings_for(team)));
  });
}

LUMBRA_ENTRY SEXP cbed_left_out_products(SEXP path, SEXP samples, SEXP variants, SEXP columns, SEXP rows,
                                         SEXP count_second, SEXP V, SEXP sizes, SEXP left_out, SEXP threads) {
  return lumbra::run_entry([&] {
    const int team = lumbra::apply_thread_count(threads, lumbra::eigen_threads::own_teams);
    const lumbra::bed_arguments file(path, samples, variants, columns, rows);
    const Eigen::Index m = static_cast<Eigen::Index>(file.variants.size());
    const left_out_request request(sizes, left_out, V, static_cast<Eigen::Index>(file.row_count()), m);
    const lumbra::packed_markers source = packed_source(file, count_second);
    const lumbra::product_settings settings = lumbra::product_settings_for(team);
    // Gives C C' W for the markers [first, first + count) alone, where C holds just that segment's
    // columns.
    const lumbra::segment_square square = [&](Eigen::Index first, Eigen::Index count,
                                              const Eigen::Ref<const Eigen::MatrixXd>& W) {
      // A copy, so that replacing `read` leaves the shared `source` as it was; the new reader
      // still calls the old one.
      lumbra::packed_markers segment = source;
      // Shifts positions within the segment to positions in the whole list: for a segment at first
      // = 300, from = 50 reads from 350. It captures `first` by reference, which holds because
      // centred_products returns before this lambda does.
      segment.read = [&](Eigen::Index from, Eigen::Index read, unsigned char* out) { source.read(first + from, read, out); };
      return lumbra::centred_products(segment, count, W, lumbra::centred_product::square, settings);
    };
    return wrap_products(lumbra::left_out_products(square, request.sizes, request.left_out, request.block));
  });
}

LUMBRA_ENTRY SEXP cmatrix_left_out_products(SEXP X, SEXP columns, SEXP rows, SEXP V, SEXP sizes, SEXP left_out,
                                            SEXP threads) {
  return lumbra::run_entry([&] {
    const int team = lumbra::apply_thread_count(threads, lumbra::eigen_threads::own_teams);
    const matrix_markers source(X, columns, rows);
    const left_out_request request(sizes, left_out, V, source.rows(), source.markers());
    const lumbra::product_settings settings = lumbra::product_settings_for(team);
    const lumbra::segment_square square = [&](Eigen::Index first, Eigen::Index count,
                                              const Eigen::Ref<const Eigen::MatrixXd>& W) {
      // The same shift as for a .bed file, but no copy is needed: `source` is only read, and each
      // segment gets its own fill.
      const lumbra::marker_fill fill = [&](Eigen::Index from, Eigen::Index read, double* out) {
        source.fill(team, first + from, read, out);
      };
      // `count` takes the place of the full marker count, so the product ends at the segment's
      // last marker.
      return lumbra::centred_products(fill, source.rows(), count, W, lumbra::centred_product::square, settings);
    };
    return wrap_products(lumbra::left_out_products(square, request.sizes, request.left_out, request.block));
  });
}
