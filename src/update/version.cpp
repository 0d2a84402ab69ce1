/*
 * Compares versions by cutting each into three digit strings and comparing these from left to
 * right; the first difference decides. Nothing is converted to an integer, so a long piece cannot
 * overflow.
 */
#include "update/version.h"

#include <array>
#include <compare>
#include <string>

namespace pelivo::update {
namespace {

// One piece as its decimal digits without leading zeros ("" is zero). Kept as
// text so that pieces of any length compare exactly.
using Triple = std::array<std::string, 3>;

// Equal numbers get equal text: "007" becomes "7", while "0" and "beta" both become "".
std::string piece_value(std::string_view piece) {
    if (piece.empty()) {
        return {};
    }
    for (char c : piece) {
        if (c < '0' || c > '9') {
            return {};
        }
    }
    const auto first = piece.find_first_not_of('0');
    return first == std::string_view::npos ? std::string() : std::string(piece.substr(first));
}

Triple triple_of(std::string_view version) {
    Triple triple;
    std::size_t index = 0;
    std::size_t start = 0;
    while (index < triple.size()) {
        const auto end = version.find_first_of(".-", start);
        triple[index++] =
            piece_value(version.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) {
            break;
        }
        // After a trailing separator, as in "1.", this equals the length; the next round then
        // reads one empty piece and stops.
        start = end + 1;
    }
    return triple;
}

std::strong_ordering compare_piece(const std::string& a, const std::string& b) {
    // Without leading zeros the longer piece is the larger number, so "10" beats "9"; at equal
    // length text order is number order.
    if (a.size() != b.size()) {
        return a.size() <=> b.size();
    }
    return a.compare(b) <=> 0;
}

}  // namespace

bool _version_gt(std::string_view a, std::string_view b) {
    const Triple left = triple_of(a);
    const Triple right = triple_of(b);
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (auto order = compare_piece(left[i], right[i]); order != 0) {
            return order > 0;
        }
    }
    return false;
}

}  // namespace pelivo::update
