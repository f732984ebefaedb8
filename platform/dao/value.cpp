// Field values and field definitions.
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/dao/internal.h"
#include "platform/machine/machine.h"
#include "platform/machine/names.h"
#include "platform/machine/vb_errors.h"

namespace dao {
namespace {

// The source named by every error raised in this file: type mismatch, invalid use of Null and
// overflow.
constexpr const char* kVbSource = "VBA";

// Marked noreturn so that a switch case can end in one of these calls without a return or break,
// and a conversion never falls off its end.
[[noreturn]] void TypeMismatch() {
    throw plat::VbError(plat::vb::errTypeMismatch, "Type mismatch", kVbSource);
}
[[noreturn]] void InvalidUseOfNull() {
    throw plat::VbError(plat::vb::errInvalidUseOfNull, "Invalid use of Null", kVbSource);
}

// Trims only spaces and tabs. "\n1" keeps its newline, so ParseNumber refuses it because the first
// character is not a digit.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A number written as text, as VB read one ("12", " 1.5 ", "-3e2", "&H1F" is not taken).
std::optional<double> ParseNumber(std::string_view text) {
    std::string_view t = Trim(text);
    // std::from_chars takes no leading plus sign, so the plus is dropped here. "+1.5" is then
    // parsed as "1.5".
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    // from_chars would also take "inf" and "nan": a number starts with a digit or a point.
    std::string_view digits = !t.empty() && t.front() == '-' ? t.substr(1) : t;
    if (digits.empty() ||
        !(std::isdigit(static_cast<unsigned char>(digits.front())) || digits.front() == '.'))
        return std::nullopt;
    double d = 0;
    // The minus sign stays in t, so from_chars parses it: "-3e2" gives -300. A number too large
    // for a double, such as "1e400", returns an error code and gives nullopt.
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
    // The whole trimmed text must be read: "12abc" and "1e" both give nullopt, not 12 or 1.
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return d;
}

std::int64_t RoundToLong(double d) {
    if (std::isnan(d)) throw plat::VbError(plat::vb::errOverflow, "Overflow", kVbSource);
    double r = std::nearbyint(d);  // half to even, as CLng rounds
    // -2^63 is exactly a double and equals the smallest int64, so it is kept. 2^63 is the first
    // value out of range, hence >=. Infinities fail these tests as well.
    if (r < -9223372036854775808.0 || r >= 9223372036854775808.0)
        throw plat::VbError(plat::vb::errOverflow, "Overflow", kVbSource);
    return static_cast<std::int64_t>(r);
}

}  // namespace

Value Value::FromBytes(Bytes b) {
    Value v;
    // The bytes passed by value are moved into the variant, which makes the value Binary.
    v.v_ = std::move(b);
    return v;
}

// Numbers are true when non-zero. Text is compared as "True" or "False" in any case after
// trimming, and is otherwise parsed as a number: " 0.0 " gives false and "yes" raises type
// mismatch.
bool Value::ToBool() const {
    switch (kind()) {
        case Kind::Null:
            InvalidUseOfNull();
        case Kind::Boolean:
            return std::get<bool>(v_);
        case Kind::Long:
            return std::get<std::int64_t>(v_) != 0;
        case Kind::Double:
            return std::get<double>(v_) != 0.0;
        case Kind::Text: {
            const std::string& s = std::get<std::string>(v_);
            std::string_view t = Trim(s);
            if (plat::EqualsNoCase(t, "True")) return true;
            if (plat::EqualsNoCase(t, "False")) return false;
            if (auto d = ParseNumber(t)) return *d != 0.0;
            TypeMismatch();
        }
        case Kind::Binary:
            TypeMismatch();
    }
    // Reached only if kind() returns something outside the enumerators; the same holds after each
    // switch below.
    TypeMismatch();
}

std::int64_t Value::ToLong() const {
    switch (kind()) {
        case Kind::Null:
            InvalidUseOfNull();
        case Kind::Boolean:
            // True converts to -1, the value of VB's True.
            return std::get<bool>(v_) ? -1 : 0;
        case Kind::Long:
            return std::get<std::int64_t>(v_);
        case Kind::Double:
            return RoundToLong(std::get<double>(v_));
        case Kind::Text:
            // Numeric text is rounded as a Double is: "2.5" gives 2, and "1e19" raises overflow.
            if (auto d = ParseNumber(std::get<std::string>(v_))) return RoundToLong(*d);
            TypeMismatch();
        case Kind::Binary:
            TypeMismatch();
    }
    TypeMismatch();
}

double Value::ToDouble() const {
    switch (kind()) {
        case Kind::Null:
            InvalidUseOfNull();
        case Kind::Boolean:
            return std::get<bool>(v_) ? -1.0 : 0.0;
        case Kind::Long:
            // A long above 2^53 may not be exact as a double: 2^53+1 becomes 2^53.
            return static_cast<double>(std::get<std::int64_t>(v_));
        case Kind::Double:
            return std::get<double>(v_);
        case Kind::Text:
            if (auto d = ParseNumber(std::get<std::string>(v_))) return *d;
            TypeMismatch();
        case Kind::Binary:
            TypeMismatch();
    }
    TypeMismatch();
}

std::string Value::ToText() const {
    switch (kind()) {
        case Kind::Null:
            // Null converts to empty text here, unlike in the numeric conversions, which raise an
            // error.
            return {};
        case Kind::Boolean:
            return std::get<bool>(v_) ? "True" : "False";
        case Kind::Long:
            return std::to_string(std::get<std::int64_t>(v_));
        case Kind::Double: {
            char buf[32];
            // Uses 15 significant digits with an uppercase exponent: 0.1 gives "0.1", 1e20 gives
            // "1E+20", and 1.0/3 gives "0.333333333333333".
            std::snprintf(buf, sizeof buf, "%.15G", std::get<double>(v_));
            return buf;
        }
        case Kind::Text:
            return std::get<std::string>(v_);
        case Kind::Binary: {
            const Bytes& b = std::get<Bytes>(v_);
            // Each byte becomes one char, with no decoding.
            return std::string(b.begin(), b.end());
        }
    }
    return {};
}

Value::Bytes Value::ToBytes() const {
    if (kind() == Kind::Binary) return std::get<Bytes>(v_);
    // Any other kind becomes the bytes of its text: Null gives no bytes, and True gives the four
    // bytes of "True".
    std::string t = ToText();
    return Bytes(t.begin(), t.end());
}

Field::Field(std::string name, FieldType type, long size, long attributes)
    : name_(std::move(name)), type_(type), size_(size), attributes_(attributes) {
    // A text field given size 0 gets 255; every other type and size is kept as passed.
    if (type_ == dbText && size_ == 0) size_ = 255;
}

const Field& FieldList::operator[](std::string_view name) const {
    // Names are compared with SameName, and the first match is returned.
    for (const Field& f : fields_)
        if (detail::SameName(f.Name(), name)) return f;
    detail::RaiseJet(errItemNotFound, detail::kFieldsSource);
}

bool FieldList::Contains(std::string_view name) const {
    for (const Field& f : fields_)
        if (detail::SameName(f.Name(), name)) return true;
    return false;
}

void FieldList::Append(Field f) {
    if (f.Name().empty()) detail::RaiseJet(errInvalidName, detail::kFieldsSource);
    // An empty or duplicate name is refused. The list therefore never holds two names that
    // SameName finds equal, and operator[] has only one field to find.
    if (Contains(f.Name())) detail::RaiseJet(errFieldDefinedTwice, detail::kFieldsSource);
    fields_.push_back(std::move(f));
}

}  // namespace dao
