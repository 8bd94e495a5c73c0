// Failure texts raised by the conversion layer and the entry frame. Tests match
// these strings exactly, so they live in one place.
#ifndef LUMBRA_INTERFACE_MESSAGES_H
#define LUMBRA_INTERFACE_MESSAGES_H

namespace lumbra {
namespace message {

constexpr const char* not_compatible = "not compatible with requested type";
constexpr const char* wrong_mapped_type = "Wrong R type for mapped vector";
constexpr const char* not_s4 = "not an S4 object";
constexpr const char* no_such_slot = "no such slot";
constexpr const char* not_csparse = "Need S4 class CsparseMatrix for an mapped sparse matrix";
constexpr const char* single_value = "expecting a single value";
constexpr const char* expecting_string = "expecting a string";
constexpr const char* index_out_of_bounds = "index out of bounds";
constexpr const char* s4_creation = "error creating object of S4 class : ";

}  // namespace message
}  // namespace lumbra

#endif
