// Stored JSON text and the NDJSON line form (base::ToLine): whether text can be copied into a
// line as it stands.
#pragma once

#include <string_view>

namespace kelpwing::base {

// Whether `text` is JSON exactly as ToLine writes it, i.e. ToLine(*ParseJson(text)) == text, so
// it can be copied into a line without parsing (stored values are written in this form). One
// pass, no allocation; false whenever in doubt (numbers with a fraction or exponent that need a
// closer look are checked by printing them, escaped object keys are refused).
bool IsLineForm(std::string_view text);

}  // namespace kelpwing::base
