// Wide formatting as the driver's C runtime does it, over 16-bit WCHAR.
//
// Integer sizes follow the driver's platform, where long is 32 bits: %ld and
// %lu take a LONG or a ULONG, %lld and %I64d take 64-bit values. %s takes a
// WCHAR string, %hs a narrow one.
#include <windows.h>

#include <cstdint>
#include <string>

namespace {

// How wide an argument a directive takes from the list. A single l stays normal, and half before s
// selects a narrow string instead of a short.
enum class Size { normal, half, wide64 };

// What one % directive asked for. The parser starts a fresh one at each %, so no flag carries over
// to the next.
struct Directive {
    bool left = false;
    bool zero = false;
    bool plus = false;
    bool space = false;
    bool alternate = false;
    int width = 0;
    // Kept apart from 0, because an explicit zero precision empties a string and switches off zero
    // padding for integers.
    int precision = -1; // none
    Size size = Size::normal;
};

void pad(std::u16string& out, int count, char16_t fill) {
    if (count > 0) {
        out.append(static_cast<std::size_t>(count), fill);
    }
}

// Takes the sign apart from the magnitude, so one routine serves signed and unsigned values of the
// full 64 bits. Digits come first, then the precision's zeros, then the prefix, and only then is
// the width's padding known: 42 under %8.4d becomes 0042, with four spaces before it.
void put_integer(std::u16string& out, const Directive& d, std::uint64_t magnitude, bool negative,
                 unsigned base, bool upper) {
    const char* digits_of = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::u16string digits;
    // Zero yields no digits here; the default minimum of one digit below supplies its 0.
    for (std::uint64_t v = magnitude; v != 0; v /= base) {
        digits.insert(digits.begin(), static_cast<char16_t>(digits_of[v % base]));
    }
    // A precision is the least number of digits; an explicit zero precision
    // prints nothing at all for the value zero.
    const int least = d.precision < 0 ? 1 : d.precision;
    if (static_cast<int>(digits.size()) < least) {
        digits.insert(digits.begin(), static_cast<std::size_t>(least) - digits.size(), u'0');
    }
    std::u16string prefix;
    if (negative) {
        prefix = u"-";
    } else if (base == 10 && d.plus) {
        prefix = u"+";
    } else if (base == 10 && d.space) {
        prefix = u" ";
    }
    // Hexadecimal values arrive here as non-negative, so this never overwrites a sign. Zero gets
    // no 0x.
    if (base == 16 && d.alternate && magnitude != 0) {
        prefix = upper ? u"0X" : u"0x";
    }
    const int fill = d.width - static_cast<int>(prefix.size() + digits.size());
    // Left alignment wins over the zero flag, and a given precision cancels that flag. Zeros go
    // between prefix and digits, so -42 under %05d gives -0042, while spaces go before the sign.
    if (d.left) {
        out += prefix;
        out += digits;
        pad(out, fill, u' ');
    } else if (d.zero && d.precision < 0) {
        out += prefix;
        pad(out, fill, u'0');
        out += digits;
    } else {
        pad(out, fill, u' ');
        out += prefix;
        out += digits;
    }
}

// Cuts to the precision before measuring for the width: abc under %5.2s becomes ab with three
// spaces before it.
void put_text(std::u16string& out, const Directive& d, std::u16string_view text) {
    if (d.precision >= 0 && text.size() > static_cast<std::size_t>(d.precision)) {
        text = text.substr(0, static_cast<std::size_t>(d.precision));
    }
    const int fill = d.width - static_cast<int>(text.size());
    if (!d.left) {
        pad(out, fill, d.zero ? u'0' : u' ');
    }
    out += text;
    if (d.left) {
        pad(out, fill, u' ');
    }
}

// Delivers `text` into the caller's buffer with the truncation rules of the
// driver's runtime; `complete` is false after a format error.
int deliver(WCHAR* buffer, std::size_t count, const std::u16string& text, bool complete) {
    // With a count of 4, abc is stored with its terminator and returns 3, abcd fills the buffer
    // without a terminator and returns 4, and abcde stores abcd and returns -1. With a count of 0
    // nothing is written, so a null buffer is never touched.
    const std::size_t copied = text.size() < count ? text.size() : count;
    for (std::size_t i = 0; i < copied; ++i) {
        buffer[i] = text[i];
    }
    if (copied < count) {
        buffer[copied] = 0;
    }
    if (!complete || text.size() > count) {
        return -1;
    }
    return static_cast<int>(text.size());
}

} // namespace

// Builds the whole result in a string first and hands it to deliver on every way out past the
// argument check, so truncation and termination are decided in one place. A null buffer is
// accepted only with a count of 0.
extern "C" int _vsnwprintf(WCHAR* buffer, size_t count, const WCHAR* format, va_list args) {
    if (format == nullptr || (buffer == nullptr && count != 0)) {
        return -1;
    }
    try {
        std::u16string out;
        const WCHAR* p = format;
        while (*p != 0) {
            if (*p != u'%') {
                out += *p++;
                continue;
            }
            ++p;
            Directive d;
            // Flags may come in any order and repeat. A leading 0 is taken here as a flag, so a
            // width starts at the first other digit.
            for (;; ++p) {
                if (*p == u'-') {
                    d.left = true;
                } else if (*p == u'0') {
                    d.zero = true;
                } else if (*p == u'+') {
                    d.plus = true;
                } else if (*p == u' ') {
                    d.space = true;
                } else if (*p == u'#') {
                    d.alternate = true;
                } else {
                    break;
                }
            }
            if (*p == u'*') {
                d.width = va_arg(args, int);
                // A negative width from the arguments means left alignment: -6 acts as a minus
                // flag with width 6.
                if (d.width < 0) {
                    d.left = true;
                    d.width = -d.width;
                }
                ++p;
            } else {
                for (; *p >= u'0' && *p <= u'9'; ++p) {
                    d.width = d.width * 10 + (*p - u'0');
                }
            }
            if (*p == u'.') {
                ++p;
                // A point with no digits after it means precision 0, not none.
                d.precision = 0;
                if (*p == u'*') {
                    d.precision = va_arg(args, int);
                    // A negative precision from the arguments counts as none given.
                    if (d.precision < 0) {
                        d.precision = -1;
                    }
                    ++p;
                } else {
                    for (; *p >= u'0' && *p <= u'9'; ++p) {
                        d.precision = d.precision * 10 + (*p - u'0');
                    }
                }
            }
            if (*p == u'h') {
                d.size = Size::half;
                ++p;
            } else if (*p == u'l') {
                ++p;
                if (*p == u'l') {
                    d.size = Size::wide64;
                    ++p;
                }
            } else if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4') {
                d.size = Size::wide64;
                p += 3;
            }
            const WCHAR type = *p;
            // The format ended inside a directive. This has to be checked before stepping on, or
            // the loop would run past the terminator; the text built so far is still delivered,
            // with -1.
            if (type == 0) {
                return deliver(buffer, count, out, false);
            }
            ++p;
            switch (type) {
            case u'%':
                out += u'%';
                break;
            case u'd':
            case u'i': {
                std::int64_t value = 0;
                if (d.size == Size::wide64) {
                    value = va_arg(args, long long);
                } else if (d.size == Size::half) {
                    // A short is promoted to int when passed, so it is read as int and cut back to
                    // 16 bits: 65535 under %hd prints -1.
                    value = static_cast<short>(va_arg(args, int));
                } else {
                    value = va_arg(args, int);
                }
                const bool negative = value < 0;
                // Negating as unsigned is defined even for the lowest 64-bit value, whose
                // magnitude does not fit the signed type.
                const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(value)
                                                         : static_cast<std::uint64_t>(value);
                put_integer(out, d, magnitude, negative, 10, false);
                break;
            }
            case u'u':
            case u'x':
            case u'X': {
                std::uint64_t value = 0;
                if (d.size == Size::wide64) {
                    value = va_arg(args, unsigned long long);
                } else if (d.size == Size::half) {
                    value = static_cast<unsigned short>(va_arg(args, unsigned int));
                } else {
                    value = va_arg(args, unsigned int);
                }
                put_integer(out, d, value, false, type == u'u' ? 10 : 16, type == u'X');
                break;
            }
            case u'c': {
                // The length is given as 1, so a zero character is kept and counted in the result.
                const auto c = static_cast<WCHAR>(va_arg(args, int));
                put_text(out, d, std::u16string_view(&c, 1));
                break;
            }
            case u's': {
                std::u16string text;
                if (d.size == Size::half) {
                    const char* narrow = va_arg(args, const char*);
                    for (const char* q = narrow != nullptr ? narrow : "(null)"; *q != 0; ++q) {
                        // Each byte becomes one code unit of the same value, with no decoding. The
                        // step through unsigned char keeps bytes from 0x80 up from being
                        // sign-extended: 0xE9 becomes 0x00E9, not 0xFFE9.
                        text += static_cast<char16_t>(static_cast<unsigned char>(*q));
                    }
                } else {
                    const WCHAR* wide = va_arg(args, const WCHAR*);
                    text = wide != nullptr ? std::u16string(wide) : std::u16string(u"(null)");
                }
                put_text(out, d, text);
                break;
            }
            default:
                // An unknown directive would read its argument with the wrong
                // type; stop rather than guess.
                return deliver(buffer, count, out, false);
            }
        }
        return deliver(buffer, count, out, true);
    } catch (...) {
        // No exception may cross into C callers. A failed allocation leaves an empty string, if
        // there is room for one, and returns -1.
        return deliver(buffer, count, std::u16string(), false);
    }
}
