// Native routines for PLINK binary files: cbed_read, cbed_unit_codes, cbed_counts,
// cbed_write, cbed_relationship and cfield_table.
#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "interface/bed_arguments.h"
#include "interface/convert.h"
#include "interface/failure.h"
#include "interface/kernel_choice.h"
#include "interface/wrap.h"
#include "plink/bed_blocks.h"
#include "plink/bed_relationship.h"
#include "plink/bed_unit_codes.h"
#include "plink/field_table.h"
#include "plink/file_replacement.h"
#include "plink/plink_bed.h"

namespace {

// Each element of the named list `attributes` set as an attribute of the fresh
// result: set in R, the first change could copy a result of gigabytes.
void set_attributes(SEXP result, SEXP attributes) {
  // NULL means there is nothing to set. Otherwise `attributes` must carry a name for each element,
  // since the loop below reads one name per element.
  if (Rf_isNull(attributes)) return;
  // Rf_install and Rf_setAttrib can allocate and raise an R error, so they run inside call_r. They
  // can also trigger a garbage collection, so the caller must hold `result` protected.
  lumbra::call_r([&] {
    SEXP names = Rf_getAttrib(attributes, R_NamesSymbol);
    for (R_xlen_t k = 0; k < XLENGTH(attributes); ++k)
      Rf_setAttrib(result, Rf_install(CHAR(STRING_ELT(names, k))), VECTOR_ELT(attributes, k));
    return R_NilValue;
  });
}

// The last few strings of a text column: chromosomes repeat line after line and
// alleles take a few values, so most fields are found here without R's string
// table. The strings live in the column being filled, which keeps them.
class recent_strings {
 public:
  // Returns the R string for the `size` bytes at `data`, creating it only when none of the four
  // slots matches. The slots keep the pointer and not a copy of the bytes, so the text must stay
  // in place as long as the object is used.
  SEXP find(const char* data, std::size_t size) {
    for (const entry& e : entries_)
      if (e.string != nullptr && e.size == size && std::memcmp(e.data, data, size) == 0) return e.string;
    // On a miss the slot filled longest ago is overwritten: the fifth distinct value lands in slot
    // 0 again. A hit does not move `next_`, so a value in frequent use is still replaced in its
    // turn.
    entry& e = entries_[next_];
    next_ = (next_ + 1) % entries_.size();
    // The new string is not protected here. The caller must store it in its column before anything
    // else allocates.
    e = {data, size, Rf_mkCharLen(data, static_cast<int>(size))};
    return e.string;
  }

 private:
  struct entry {
    const char* data;
    std::size_t size;
    SEXP string;
  };
  // Value initialization leaves each `string` null, which is how find tells an unused slot from a
  // filled one.
  std::array<entry, 4> entries_{};
  std::size_t next_ = 0;
};

// A field of up to 15 decimal digits with an optional sign, as positions are
// written: its value, exact as R_strtod's, without R_strtod's checks for names.
bool whole_number(const char* data, std::size_t size, double& value) {
  std::size_t k = data[0] == '-' || data[0] == '+' ? 1 : 0;
  // A sign alone has no digits and is refused. Fifteen digits stay below 10^15, which is under
  // 2^53, so the sum converts to double without rounding; longer fields are left to the caller's
  // slower path.
  if (size == k || size - k > 15) return false;
  std::int64_t sum = 0;
  for (std::size_t i = k; i < size; ++i) {
    // The subtraction is unsigned, so a character below '0' wraps to a huge number and the single
    // test against 9 refuses both sides. A '.' (46 against 48) is refused this way, as is a
    // letter.
    const unsigned digit = static_cast<unsigned char>(data[i]) - static_cast<unsigned>('0');
    if (digit > 9) return false;
    sum = 10 * sum + digit;
  }
  // The sign is applied after the conversion to double, so "-0" gives negative zero, which an
  // integer could not hold.
  value = data[0] == '-' ? -static_cast<double>(sum) : static_cast<double>(sum);
  return true;
}

// NA_INTEGER is the smallest int, so NA falls back to one thread together with zero and negative
// counts.
int team_of(SEXP threads) {
  const int t = lumbra::as_int(threads);
  return t > 0 ? t : 1;
}

}  // namespace

// Decodes the chosen rows and variants straight into the memory of a new R double matrix, so no
// second copy of the genotypes is held. NA_REAL is the value given to the decoder for missing
// calls, and `impute` is passed on to the decoding.
extern "C" SEXP cbed_read(SEXP path, SEXP samples, SEXP variants, SEXP columns, SEXP rows, SEXP count_second,
                          SEXP attributes, SEXP impute, SEXP threads) {
  return lumbra::run_entry([&] {
    const lumbra::bed_arguments file(path, samples, variants, columns, rows);
    const std::size_t n = file.row_count(), m = file.variants.size();
    const lumbra::bed::decoder codes(lumbra::as_flag(count_second), NA_REAL);
    // Protected until the attributes are set, because setting them allocates in R while no R
    // object refers to the matrix yet.
    SEXP result = PROTECT(lumbra::new_matrix(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(m)));
    // The size is in bytes: 1000 rows by 500 variants make 4,000,000. The advice is given before
    // decoding so that it is in place when the matrix is filled.
    lumbra::bed::advise_large_pages(REAL(result), n * m * sizeof(double), [] { lumbra::check_interrupt(); });
    lumbra::bed::decode_variants(file.source, codes, file.variants.data(), m, file.row_list(), n, REAL(result), n,
                                 team_of(threads), lumbra::as_flag(impute), [] { lumbra::check_interrupt(); });
    set_attributes(result, attributes);
    UNPROTECT(1);
    return result;
  });
}

// The listed variants as a raw matrix of unit codes (`attributes` set on it), with
// their missing calls: list(codes, starts, rows, code_sums), starts and rows 0-based
// as a sparse matrix's slots p and i.
extern "C" SEXP cbed_unit_codes(SEXP path, SEXP samples, SEXP variants, SEXP columns, SEXP count_second,
                                SEXP attributes, SEXP threads) {
  return lumbra::run_entry([&] {
    const lumbra::bed_arguments file(path, samples, variants, columns, R_NilValue);
    const std::size_t n = file.row_count(), m = file.variants.size();
    // Raw storage takes one byte per call, an eighth of what a double matrix needs.
    SEXP codes =
        PROTECT(lumbra::new_matrix(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(m), RAWSXP));
    // The decoder writes signed bytes into R's unsigned raw storage, so a code of -1 would appear
    // in R as ff.
    const lumbra::bed::missing_calls missing = lumbra::bed::decode_unit_codes(
        file.source, lumbra::as_flag(count_second), file.variants.data(), m,
        reinterpret_cast<std::int8_t*>(RAW(codes)), team_of(threads), [] { lumbra::check_interrupt(); });
    set_attributes(codes, attributes);
    // R has no 64-bit integer type, so the sums travel as doubles, exact up to 2^53.
    Eigen::VectorXd code_sums(static_cast<Eigen::Index>(m));
    for (std::size_t k = 0; k < m; ++k) code_sums[static_cast<Eigen::Index>(k)] = static_cast<double>(missing.code_sums[k]);
    lumbra::named_list out;
    out.add("codes", codes);
    out.add("starts", lumbra::wrap_integers(missing.starts));
    out.add("rows", lumbra::wrap_integers(missing.rows));
    out.add("code_sums", lumbra::wrap_vector(code_sums));
    // `codes` stays protected while the other entries are built, as each of them allocates. Once
    // the list is finished it holds the matrix, and nothing allocates between UNPROTECT and the
    // return.
    SEXP result = out.finish();
    UNPROTECT(1);
    return result;
  });
}

// Gives a matrix of four counts per variant, one column for each listed variant. The counting
// works on a plain C++ buffer, and R's memory is touched only after it has ended.
extern "C" SEXP cbed_counts(SEXP path, SEXP samples, SEXP variants, SEXP columns, SEXP threads) {
  return lumbra::run_entry([&] {
    const lumbra::bed_arguments file(path, samples, variants, columns, R_NilValue);
    const std::vector<int>& which = file.variants;
    std::vector<std::int64_t> counts(4 * which.size());
    lumbra::bed::count_variants(file.source, which.data(), which.size(), counts.data(), team_of(threads));
    SEXP result = lumbra::new_matrix(4, static_cast<Eigen::Index>(which.size()));
    // Both buffers run variant by variant, so one index serves both: count 2 of variant 3, both
    // 0-based, is entry 4 * 3 + 2 = 14.
    for (std::size_t k = 0; k < counts.size(); ++k) REAL(result)[k] = static_cast<double>(counts[k]);
    return result;
  });
}

// Writes one file from the matrix, without the text files that go with it; cwrite_plink writes a
// whole set. The return value is NULL, so failure shows only as an error.
extern "C" SEXP cbed_write(SEXP path, SEXP genotypes) {
  return lumbra::run_entry([&] {
    const std::string name = lumbra::as_file_name(path, "path");
    const lumbra::dense_matrix X = lumbra::as_dense_matrix(genotypes);
    lumbra::bed::write_file(name, X.data(), static_cast<std::size_t>(X.rows()), static_cast<std::size_t>(X.cols()),
                            [] { lumbra::check_interrupt(); });
    return R_NilValue;
  });
}

// The three files of a PLINK set, `targets` (.bim, .fam, .bed): the lines of the .bim
// and the .fam and the genotypes (coded -1/0/1, NA missing) written beside them and
// put in place, the .bed last, only once all three are complete.
extern "C" SEXP cwrite_plink(SEXP targets, SEXP bim_lines, SEXP fam_lines, SEXP genotypes) {
  return lumbra::run_entry([&] {
    if (TYPEOF(targets) != STRSXP || XLENGTH(targets) != 3)
      throw std::invalid_argument("targets must be the three file names .bim, .fam and .bed");
    std::vector<std::string> names;
    for (R_xlen_t k = 0; k < 3; ++k) {
      // NA_STRING holds the characters "NA", so without this test a missing name would create a
      // file called NA.
      if (STRING_ELT(targets, k) == NA_STRING || LENGTH(STRING_ELT(targets, k)) == 0)
        throw std::invalid_argument("targets must not hold NA or an empty name");
      names.push_back(CHAR(STRING_ELT(targets, k)));
    }
    const lumbra::dense_matrix X = lumbra::as_dense_matrix(genotypes);
    const std::size_t n = static_cast<std::size_t>(X.rows()), m = static_cast<std::size_t>(X.cols());
    const SEXP lines[2] = {bim_lines, fam_lines};
    // The .bim describes the columns of the matrix and the .fam its rows: 100 individuals by 2000
    // markers need 2000 and 100 lines.
    const std::size_t expected[2] = {m, n};
    for (int k = 0; k < 2; ++k) {
      if (TYPEOF(lines[k]) != STRSXP || static_cast<std::size_t>(XLENGTH(lines[k])) != expected[k])
        throw std::invalid_argument(std::string(k == 0 ? "bim_lines" : "fam_lines") +
                                    " must be text with one line per " + (k == 0 ? "marker" : "individual"));
      for (R_xlen_t i = 0; i < XLENGTH(lines[k]); ++i)
        if (STRING_ELT(lines[k], i) == NA_STRING) throw std::invalid_argument("a line of the set is NA");
    }
    // Created only after every argument has been checked. The order of `names` fixes the indices
    // used below: 0 for .bim, 1 for .fam, 2 for .bed.
    lumbra::file_replacement set(names);
    for (int k = 0; k < 2; ++k) {
      for (R_xlen_t i = 0; i < XLENGTH(lines[k]); ++i) {
        SEXP line = STRING_ELT(lines[k], i);
        // LENGTH counts bytes and not characters, so multibyte text is written whole.
        set.write(static_cast<std::size_t>(k), CHAR(line), static_cast<std::size_t>(LENGTH(line)));
        set.write(static_cast<std::size_t>(k), "\n", 1);
      }
      // Polled once per text file. An interrupt here leaves before commit is reached.
      lumbra::check_interrupt();
    }
    lumbra::bed::write_genotypes(set, 2, X.data(), n, m, [] { lumbra::check_interrupt(); });
    set.commit();
    return R_NilValue;
  });
}

// The identity (device, inode, size, modification time) of the file `path`, as text.
extern "C" SEXP cfile_identity(SEXP path) {
  return lumbra::run_entry([&] {
    const std::string identity = lumbra::bed::file_identity(lumbra::as_file_name(path, "path"));
    // The std::string is built before call_r is entered, so only the R allocation happens inside
    // it.
    return lumbra::call_r([&] { return Rf_mkString(identity.c_str()); });
  });
}

extern "C" SEXP cbed_relationship(SEXP path, SEXP samples, SEXP variants, SEXP columns, SEXP form, SEXP weights,
                                  SEXP lambda, SEXP count_second, SEXP block, SEXP complete, SEXP attributes,
                                  SEXP threads) {
  return lumbra::run_entry([&] {
    lumbra::bed_arguments file(path, samples, variants, columns, R_NilValue);
    const lumbra::bed::file& source = file.source;
    lumbra::bed_relationship_request request;
    // The move leaves `file.variants` unspecified, so code below must use `request.variants`.
    // `source` still refers into `file`, which has to live until the product is done.
    request.variants = std::move(file.variants);
    const int form_code = lumbra::as_int(form);
    // The range is checked before the cast, because a cast would accept a number that names no
    // form. NA_INTEGER is negative and would fail anyway; its own test lets the message say NA.
    if (form_code == NA_INTEGER || form_code < 0 || form_code > 3)
      throw std::invalid_argument("form is " + (form_code == NA_INTEGER ? std::string("NA") : std::to_string(form_code)) +
                                  ", not a relationship form code in 0..3");
    request.form = static_cast<lumbra::relationship_form>(form_code);
    request.lambda = lumbra::as_double(lambda);
    request.count_second_allele = lumbra::as_flag(count_second);
    const int block_markers = lumbra::as_int(block);
    // This also catches NA and comes before the cast to an unsigned type, where a negative count
    // would turn into a huge one.
    if (block_markers < 1) throw std::invalid_argument("block must be a positive marker count");
    request.block_markers = static_cast<std::size_t>(block_markers);
    request.complete = lumbra::as_flag(complete);
    if (!Rf_isNull(weights)) {
      const lumbra::dense_vector w = lumbra::as_dense_vector(weights);
      if (static_cast<std::size_t>(w.size()) != request.variants.size())
        throw std::invalid_argument("weights and columns differ in length");
      request.weights = w.data();
    }
    const Eigen::Index n = static_cast<Eigen::Index>(source.samples());
    SEXP result = PROTECT(lumbra::new_matrix(n, n));
    // Multiplied as std::size_t because the product soon outgrows an int: 50,000 samples give
    // 2,500,000,000 entries.
    const std::size_t entries = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
    lumbra::bed::advise_large_pages(REAL(result), entries * sizeof(double), [] { lumbra::check_interrupt(); });
    lumbra::bed_relationship(source, request, lumbra::product_settings_for(team_of(threads)), REAL(result));
    set_attributes(result, attributes);
    UNPROTECT(1);
    return result;
  });
}

// Returns a list with one column per field, double where `numeric` is TRUE and text elsewhere,
// filled in a single pass. A numeric column with an unreadable field still comes back, with NA
// there and the first such field described in its "not_number" attribute.
extern "C" SEXP cfield_table(SEXP path, SEXP fields, SEXP numeric) {
  return lumbra::run_entry([&] {
    const int field_count = lumbra::as_int(fields);
    if (field_count == NA_INTEGER || field_count < 1) throw std::invalid_argument("fields must be a positive count");
    const lumbra::field_table table(lumbra::as_file_name(path, "path"), field_count);
    const std::size_t count = static_cast<std::size_t>(table.fields());
    if (static_cast<std::size_t>(XLENGTH(numeric)) != count || TYPEOF(numeric) != LGLSXP)
      throw std::invalid_argument("numeric must be a logical vector with one entry per field");
    std::vector<bool> as_number(count);
    // Comparing with TRUE makes an NA in `numeric` select a text column.
    for (std::size_t c = 0; c < count; ++c) as_number[c] = LOGICAL(numeric)[c] == TRUE;
    const R_xlen_t lines = static_cast<R_xlen_t>(table.lines());
    // Everything C++ allocates is made here: inside call_r only R may fail.
    std::vector<SEXP> text(count, R_NilValue);
    std::vector<double*> numbers(count, nullptr);
    // The first field of a numeric column that is not a number (nor NA or NaN
    // written out), kept for the message: its line (1-based, 0 for none) and text.
    std::vector<std::size_t> bad_line(count, 0);
    std::vector<const char*> bad_data(count, nullptr);
    std::vector<int> bad_size(count, 0);
    std::string field;
    // With room for the longest field reserved, the assign inside call_r does not allocate, so no
    // C++ exception can start there.
    field.reserve(table.longest_field() + 1);
    std::vector<recent_strings> recent(count);
    return lumbra::call_r([&] {
      SEXP result = PROTECT(Rf_allocVector(VECSXP, static_cast<R_xlen_t>(count)));
      for (std::size_t c = 0; c < count; ++c) {
        SEXP column = Rf_allocVector(as_number[c] ? REALSXP : STRSXP, lines);
        // Stored in the protected list at once, so allocating the next column cannot collect this
        // one. The pointers taken below stay valid because R does not move its objects.
        SET_VECTOR_ELT(result, static_cast<R_xlen_t>(c), column);
        if (as_number[c])
          numbers[c] = REAL(column);
        else
          text[c] = column;
      }
      // A numeric field is read as as.numeric() reads text.
      table.for_each_field([&](std::size_t line, int f, const char* data, std::size_t size) {
        const std::size_t c = static_cast<std::size_t>(f);
        if (!as_number[c]) {
          SET_STRING_ELT(text[c], static_cast<R_xlen_t>(line), recent[c].find(data, size));
          return;
        }
        double value;
        bool whole = whole_number(data, size, value);
        if (!whole) {
          // R_strtod needs a terminated string, and a field is given only by pointer and size, so
          // it is copied first.
          field.assign(data, size);
          char* end = nullptr;
          value = R_strtod(field.c_str(), &end);
          // The number must use up the whole field: "12x" stops after two of three characters and
          // becomes NA.
          whole = end == field.c_str() + size;
        }
        numbers[c][line] = whole ? value : NA_REAL;
        // `field` may still hold the text of an earlier field, but only when whole_number
        // succeeded. The value is then never NaN, so the comparisons with `field` are not reached.
        if (bad_line[c] == 0 && (!whole || ISNAN(value)) && field != "NA" && field != "nan" && field != "NaN") {
          bad_line[c] = line + 1;
          bad_data[c] = data;
          bad_size[c] = static_cast<int>(size);
        }
      });
      for (std::size_t c = 0; c < count; ++c) {
        if (bad_line[c] == 0) continue;
        // Protected while its two elements are allocated; after Rf_setAttrib the column holds it.
        // The line number is stored as a double, which also covers lines beyond the range of an
        // int.
        SEXP bad = PROTECT(Rf_allocVector(VECSXP, 2));
        SET_VECTOR_ELT(bad, 0, Rf_ScalarReal(static_cast<double>(bad_line[c])));
        SET_VECTOR_ELT(bad, 1, Rf_ScalarString(Rf_mkCharLen(bad_data[c], bad_size[c])));
        Rf_setAttrib(VECTOR_ELT(result, static_cast<R_xlen_t>(c)), Rf_install("not_number"), bad);
        UNPROTECT(1);
      }
      UNPROTECT(1);
      return result;
    });
  });
}
