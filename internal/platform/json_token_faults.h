// Faults that the JSON parser would tell at a great cost, or not at all.
//
// The parser keeps a record of every byte since the last text or number
// began (blanks, brackets and literals after it included), and when it meets
// a fault it copies that record several times into its account of the fault,
// which is then cut short. A fault after a long record would so cost many
// times the record, however little of it the account keeps. And the parser,
// made to read C strings too, takes a NUL byte where a token may begin for
// the end of the text: a document, a NUL and then anything would pass. This
// scan walks the tokens of a text as the parser's tokenizer does, without
// allocating, and finds such a fault before the parser reads the text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The account of the first fault in the tokens of `text`, "<fault> at byte
// <offset>", when it is a NUL byte between tokens or more than `long_record`
// bytes of the parser's record stand before it. Faults are bytes that begin
// no token (a NUL among them), misspelt literals, texts unclosed or holding a
// control byte, a bad escape or bytes that are not UTF-8, malformed numbers
// and numbers beyond the largest double. None when the tokens hold no fault,
// or their first is not a NUL and comes after a short record, which the
// parser tells at little cost; faults of structure ("[1}") are the parser's,
// whose account of them holds the record once.
std::optional<std::string> FaultToTellBeforeParsing(std::string_view text, std::size_t long_record);

}  // namespace platform
