#include "Services/Upload/S3CompatibleProvider.h"

#include "Services/Upload/AWSSigV4.h"
#include "Models/AppError.h"

#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QRegularExpression>
#include <QStringDecoder>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

namespace pelvane {

namespace {

constexpr qsizetype bodyTextLimit = 400;
// How much of a reply is read for its text: far more than is shown, so that what redacting shortens is still
// followed by the reply's own words.
constexpr qsizetype bodyReadLimit = 64 * 1024;

// Characters that may stand in a URL path segment unencoded: unreserved, sub-delimiters, ":" and "@", plus
// well-formed percent escapes.
bool isUsableInPath(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (AWSSigV4::isUnreserved(c) || QByteArrayView("!$&'()*+,;=:@").contains(c)) continue;
        if (c == '%' && i + 2 < bytes.size() && isxdigit(static_cast<unsigned char>(bytes[i + 1])) &&
            isxdigit(static_cast<unsigned char>(bytes[i + 2]))) {
            i += 2;
            continue;
        }
        return false;
    }
    return true;
}

// Length of the bytes without an incomplete UTF-8 sequence at their end.
qsizetype withoutCutTail(const QByteArray& bytes) {
    const qsizetype size = bytes.size();
    for (qsizetype back = 1; back <= 3 && back <= size; ++back) {
        const auto byte = static_cast<unsigned char>(bytes[size - back]);
        if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        const int needed = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        return needed > back ? size - back : size;
    }
    return size;
}

// The text of an XML element: its five predefined escapes turned back into characters.
QString unescaped(QString text) {
    if (!text.contains(u'&')) return text;
    for (const auto& [entity, character] : {std::pair{"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}})
        text.replace(QLatin1String(entity), QString(QLatin1Char(character)));
    return text.replace(QStringLiteral("&amp;"), QStringLiteral("&"));
}

// Named references a store or a proxy may use for the characters of keys, signatures and their escapes, and
// for the breaks and invisible characters that may fold them.
constexpr std::pair<const char*, char16_t> namedReferences[] = {
    {"amp", u'&'},      {"lt", u'<'},         {"gt", u'>'},         {"quot", u'"'},  {"apos", u'\''},
    {"sol", u'/'},      {"plus", u'+'},       {"equals", u'='},     {"percnt", u'%'}, {"colon", u':'},
    {"comma", u','},    {"lowbar", u'_'},     {"NewLine", u'\n'},   {"Tab", u'\t'},  {"nbsp", u'\u00A0'},
    {"shy", u'\u00AD'}, {"ZeroWidthSpace", u'\u200B'}, {"zwnj", u'\u200C'}, {"zwj", u'\u200D'},
    {"NoBreak", u'\u2060'},
};

// The code point of the character reference at `at` ("&#47;", "&#x2F;", "&#000000047;", "&sol;") and its
// length; none when there is none. A numeric reference may go without its ";", as browsers read it, and may
// have any number of leading zeros.
std::optional<std::pair<char32_t, qsizetype>> characterReference(QStringView text, qsizetype at) {
    if (text[at] != u'&' || at + 2 >= text.size()) return std::nullopt;
    qsizetype i = at + 1;
    if (text[i] == u'#') {
        const bool hex = text[i + 1] == u'x' || text[i + 1] == u'X';
        i += hex ? 2 : 1;
        const qsizetype digits = i;
        const auto digitValue = [hex](char16_t u) {
            if (u >= u'0' && u <= u'9') return int(u - u'0');
            if (hex && u >= u'a' && u <= u'f') return int(u - u'a' + 10);
            if (hex && u >= u'A' && u <= u'F') return int(u - u'A' + 10);
            return -1;
        };
        // Past the largest code point the value stays above it, so no run of digits overflows it.
        char32_t value = 0;
        for (; i < text.size(); ++i) {
            const int digit = digitValue(text[i].unicode());
            if (digit < 0) break;
            if (value <= 0x10FFFF) value = value * (hex ? 16 : 10) + char32_t(digit);
        }
        if (i == digits || value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
        if (i < text.size() && text[i] == u';') ++i;
        return std::pair{value, i - at};
    }
    for (const auto& [name, character] : namedReferences) {
        const QLatin1String word(name);
        if (text.mid(i).startsWith(word) && i + word.size() < text.size() && text[i + word.size()] == u';')
            return std::pair{char32_t(character), word.size() + 2};
    }
    return std::nullopt;
}

int hexValue(QChar c) {
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9') return u - u'0';
    if (u >= u'a' && u <= u'f') return u - u'a' + 10;
    if (u >= u'A' && u <= u'F') return u - u'A' + 10;
    return -1;
}

// The character that the percent escapes at `at` stand for ("%2F", "%2f", "%C3%A9") and their length; none
// when they are no escape of one whole UTF-8 character.
std::optional<std::pair<QString, qsizetype>> percentCharacter(QStringView text, qsizetype at) {
    QByteArray bytes;
    qsizetype i = at;
    const auto escapedByte = [&]() -> int {
        if (i + 2 >= text.size() || text[i] != u'%') return -1;
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return -1;
        i += 3;
        return high * 16 + low;
    };
    const int first = escapedByte();
    if (first < 0) return std::nullopt;
    const int length = first < 0x80 ? 1 : first >= 0xC2 && first <= 0xDF ? 2 : first >= 0xE0 && first <= 0xEF ? 3
                                        : first >= 0xF0 && first <= 0xF4                      ? 4
                                                                                              : 0;
    if (length == 0) return std::nullopt;
    bytes += char(first);
    while (bytes.size() < length) {
        const int next = escapedByte();
        if (next < 0 || (next & 0xC0) != 0x80) return std::nullopt;
        bytes += char(next);
    }
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString character = decoder.decode(bytes);
    if (decoder.hasError()) return std::nullopt;
    return std::pair{character, i - at};
}

// The UTF-16 unit that the JSON escape at `at` stands for (\/ for "/", \u002F, \n) and its length; none when
// there is none.
std::optional<std::pair<QString, qsizetype>> jsonEscape(QStringView text, qsizetype at) {
    if (text[at] != u'\\' || at + 1 >= text.size()) return std::nullopt;
    switch (text[at + 1].unicode()) {
    case u'/': return std::pair{QStringLiteral("/"), 2};
    case u'\\': return std::pair{QStringLiteral("\\"), 2};
    case u'"': return std::pair{QStringLiteral("\""), 2};
    case u'b': return std::pair{QStringLiteral("\b"), 2};
    case u'f': return std::pair{QStringLiteral("\f"), 2};
    case u'n': return std::pair{QStringLiteral("\n"), 2};
    case u'r': return std::pair{QStringLiteral("\r"), 2};
    case u't': return std::pair{QStringLiteral("\t"), 2};
    case u'u': break;
    default: return std::nullopt;
    }
    if (at + 6 > text.size()) return std::nullopt;
    char16_t unit = 0;
    for (qsizetype i = at + 2; i < at + 6; ++i) {
        const int digit = hexValue(text[i]);
        if (digit < 0) return std::nullopt;
        unit = char16_t(unit * 16 + digit);
    }
    // Each half of a surrogate pair is its own escape; the two come together again in the reading.
    return std::pair{QString(QChar(unit)), 6};
}

// Length of what folds a long value at `at`, which a secret may have inside it: a blank or line break of any
// kind, an invisible format character (soft hyphen, zero-width space) or a <br> tag. Zero when there is none.
qsizetype foldAt(QStringView text, qsizetype at) {
    const QChar c = text[at];
    if (c.isSpace() || c.category() == QChar::Other_Format) return 1;
    if (c != u'<' || !text.mid(at + 1).startsWith(u"br", Qt::CaseInsensitive)) return 0;
    qsizetype i = at + 3;
    while (i < text.size() && text[i].isSpace()) ++i;
    if (i < text.size() && text[i] == u'/') ++i;
    return i < text.size() && text[i] == u'>' ? i + 1 - at : 0;
}

// A text as read for matching, each of its characters tied to the span of the original it came from. Each
// step gives another reading of the same original.
class Reading {
public:
    explicit Reading(const QString& original) : text(original) {
        spans_.reserve(size_t(original.size()));
        for (qsizetype at = 0; at < original.size(); ++at) spans_.emplace_back(qint32(at), qint32(at + 1));
    }
    // The span of the original that the characters [begin, end) of `text` came from.
    std::pair<qsizetype, qsizetype> original(qsizetype begin, qsizetype end) const {
        return {spans_[size_t(begin)].first, spans_[size_t(end - 1)].second};
    }

    // Each decoding below gives nothing when the text has nothing it decodes: that reading is this one.

    // Character references turned into the characters they stand for.
    std::optional<Reading> withReferencesDecoded() const {
        return changed(transformed([](QStringView from, qsizetype at) -> std::optional<std::pair<QString, qsizetype>> {
            if (from[at] != u'&') return std::nullopt;
            const auto reference = characterReference(from, at);
            if (!reference) return std::nullopt;
            return std::pair{QString::fromUcs4(&reference->first, 1), reference->second};
        }));
    }
    // JSON escapes turned into the characters they stand for.
    std::optional<Reading> withJsonEscapesDecoded() const {
        return changed(transformed([](QStringView from, qsizetype at) { return jsonEscape(from, at); }));
    }
    // Percent escapes turned into the characters they stand for, in either case of their hexadecimal digits.
    std::optional<Reading> withPercentsDecoded() const {
        return changed(transformed([](QStringView from, qsizetype at) -> std::optional<std::pair<QString, qsizetype>> {
            if (from[at] != u'%') return std::nullopt;
            return percentCharacter(from, at);
        }));
    }
    // Percent escapes decoded until none is left, as for a text encoded twice or more ("%252F"): each escape
    // that a decoded character completes is decoded in turn, in one pass.
    std::optional<Reading> withPercentsDecodedThroughout() const {
        Reading result;
        result.text.reserve(text.size());
        result.spans_.reserve(spans_.size());
        for (qsizetype at = 0; at < text.size(); ++at) {
            result.text += text[at];
            result.spans_.push_back(spans_[size_t(at)]);
            // An escape of one to four bytes may end here.
            for (bool decoded = true; decoded;) {
                decoded = false;
                for (qsizetype length = 3; length <= 12 && length <= result.text.size(); length += 3) {
                    const qsizetype start = result.text.size() - length;
                    if (result.text[start] != u'%') continue;
                    const auto character = percentCharacter(QStringView(result.text), start);
                    if (!character || character->second != length) continue;
                    const auto span = result.original(start, result.text.size());
                    result.text.truncate(start);
                    result.spans_.resize(size_t(start));
                    for (const QChar unit : character->first) {
                        result.text += unit;
                        result.spans_.push_back(span);
                    }
                    decoded = true;
                    break;
                }
            }
        }
        return changed(std::move(result));
    }
    // Without what folds a long value (see foldAt).
    Reading withoutFolds() const {
        return transformed([](QStringView from, qsizetype at) -> std::optional<std::pair<QString, qsizetype>> {
            const qsizetype length = foldAt(from, at);
            if (length == 0) return std::nullopt;
            return std::pair{QString(), length};
        });
    }

    QString text;

private:
    Reading() = default;

    // Decoding only shortens: a reading as long as this one is this one.
    std::optional<Reading> changed(Reading decoded) const {
        if (decoded.text.size() == text.size()) return std::nullopt;
        return decoded;
    }

    // Each run that `replace` gives characters for becomes those characters, tied to the run's span.
    template <typename Replace>
    Reading transformed(Replace replace) const {
        Reading result;
        result.text.reserve(text.size());
        result.spans_.reserve(spans_.size());
        for (qsizetype at = 0; at < text.size();) {
            if (const auto replaced = replace(QStringView(text), at)) {
                const auto span = original(at, at + replaced->second);
                for (const QChar unit : replaced->first) {
                    result.text += unit;
                    result.spans_.push_back(span);
                }
                at += replaced->second;
                continue;
            }
            result.text += text[at];
            result.spans_.push_back(spans_[size_t(at)]);
            ++at;
        }
        return result;
    }

    // Halves of 32 bits: a reply is bounded far below them, and a reading of a whole one takes less memory.
    std::vector<std::pair<qint32, qint32>> spans_;
};

// Calls `use` with each reading of the text: as it stands and with its JSON escapes decoded; each of those as it
// stands and with its character references decoded; each of those as it stands, with one round of percent
// escapes decoded, and with them decoded throughout; then with escapes inside escapes decoded. A decoding that
// changes nothing adds no reading.
template <typename Use>
void forEachReading(const QString& text, Use use) {
    const Reading asItStands(text);
    const std::optional<Reading> json = asItStands.withJsonEscapesDecoded();
    for (const Reading* escaped : {&asItStands, json ? &*json : nullptr}) {
        if (!escaped) continue;
        const std::optional<Reading> referenced = escaped->withReferencesDecoded();
        for (const Reading* reading : {escaped, referenced ? &*referenced : nullptr}) {
            if (!reading) continue;
            use(*reading);
            const std::optional<Reading> once = reading->withPercentsDecoded();
            if (!once) continue;
            use(*once);
            const std::optional<Reading> throughout = reading->withPercentsDecodedThroughout();
            if (throughout && throughout->text.size() != once->text.size()) use(*throughout);
        }
    }
    // One kind of escape written inside another ("&amp;#47;", "%5C%2F", "\\\/"): every kind decoded in turn,
    // round after round while that changes the text. The first round gives a reading already used above.
    Reading nested = asItStands;
    for (int round = 0; round < 4; ++round) {
        bool decoded = false;
        for (const auto step :
             {&Reading::withJsonEscapesDecoded, &Reading::withReferencesDecoded, &Reading::withPercentsDecoded}) {
            if (std::optional<Reading> next = (nested.*step)()) {
                nested = std::move(*next);
                decoded = true;
            }
        }
        if (!decoded) break;
        if (round > 0) use(nested);
    }
}

// Whether no spelling of a secret that redacted() finds can have `c` in it: no letter or digit, no blank or
// invisible character, nothing an escape, a character reference or a <br> is written with, no character of a
// secret. No secret runs on past such a character.
bool endsEverySpelling(QChar c, const QStringList& secrets) {
    if (c.isLetterOrNumber() || c.isSpace() || c.category() == QChar::Other_Format) return false;
    if (QStringView(u"&#;%\\/\"<>").contains(c)) return false;
    return std::none_of(secrets.begin(), secrets.end(), [c](const QString& secret) { return secret.contains(c); });
}

// A line break with the blanks around it, where a long value was wrapped over two lines.
const QString fold = QStringLiteral(R"((?:[ \t]*(?:\r\n|\n|\r)[ \t]*)?)");

QString decodeUtf8(const QByteArray& bytes, bool& valid) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    valid = !decoder.hasError();
    return text;
}

}  // namespace

S3CompatibleProvider::S3CompatibleProvider(Config config, std::shared_ptr<HttpTransport> transport)
    : S3CompatibleProvider(std::move(config), std::move(transport), Limits(), &std::chrono::system_clock::now) {}

S3CompatibleProvider::S3CompatibleProvider(Config config, std::shared_ptr<HttpTransport> transport, Limits limits,
                                           Clock clock)
    : config_(std::move(config)),
      transport_(std::move(transport)),
      limits_(limits),
      clock_(std::move(clock)),
      log_(appLog("S3Upload")) {}

QString S3CompatibleProvider::join(const QString& prefix, const QString& key) {
    qsizetype begin = 0;
    qsizetype end = prefix.size();
    const auto isEdge = [](QChar c) { return c == u'/' || c == u' '; };
    while (begin < end && isEdge(prefix[begin])) ++begin;
    while (end > begin && isEdge(prefix[end - 1])) --end;
    // "." and ".." segments would make the standardised public link point away from the stored object.
    QStringList segments;
    for (const QString& segment : prefix.mid(begin, end - begin).split(u'/'))
        if (segment != u"." && segment != u"..") segments.append(segment);
    const QString trimmed = segments.join(u'/');
    return trimmed.isEmpty() ? key : trimmed + u'/' + key;
}

QString S3CompatibleProvider::fullKey(const QString& key) const {
    for (const QStringView segment : QStringView(key).split(u'/'))
        if (segment.isEmpty() || segment == u"." || segment == u"..")
            throw AppError::uploadFailed(QStringLiteral("Invalid object key: %1").arg(key));
    return join(config_.keyPrefix, key);
}

QUrl S3CompatibleProvider::objectURL(const QString& fullKey) const {
    const QString encodedKey = QString::fromLatin1(AWSSigV4::percentEncode(fullKey.toUtf8(), true));
    const QUrl& endpoint = config_.endpoint;
    if (!endpoint.isValid() || endpoint.host().isEmpty()) throw AppError::uploadFailed("Invalid endpoint URL");

    QUrl url;
    url.setScheme(endpoint.scheme());
    url.setPort(endpoint.port());
    if (config_.pathStyle) {
        url.setHost(endpoint.host());
        url.setPath(u'/' + config_.bucket + u'/' + encodedKey, QUrl::StrictMode);
    } else {
        url.setHost(config_.bucket + u'.' + endpoint.host());
        url.setPath(u'/' + encodedKey, QUrl::StrictMode);
    }
    // A bucket that is no host label leaves a virtual-host URL without a host.
    if (url.host().isEmpty()) throw AppError::uploadFailed("Invalid endpoint URL");
    if (!url.isValid() || !isUsableInPath(config_.bucket)) throw AppError::uploadFailed("Invalid object URL");
    return url;
}

QUrl S3CompatibleProvider::publicURL(const QString& fullKey, const QUrl& fallback) const {
    if (!config_.publicBaseURL) return fallback;
    const QString encodedKey = QString::fromLatin1(AWSSigV4::percentEncode(fullKey.toUtf8(), true));
    QUrl url = *config_.publicBaseURL;
    QString path = url.path(QUrl::FullyEncoded);
    if (!path.endsWith(u'/')) path += u'/';
    url.setPath(path + encodedKey, QUrl::TolerantMode);
    return url.adjusted(QUrl::NormalizePathSegments);
}

QString S3CompatibleProvider::bodyText(const QByteArray& body, const QStringList& secrets) {
    QByteArray head = body.left(bodyReadLimit);
    head.truncate(withoutCutTail(head));
    bool valid = false;
    QString text = decodeUtf8(head, valid);
    if (!valid) return {};
    // The store's message alone, however long, rather than the start of its XML.
    bool message = false;
    const qsizetype open = text.indexOf(u"<Message>");
    if (open >= 0) {
        const qsizetype start = open + 9;
        const qsizetype close = text.indexOf(u"</Message>", start);
        if (close >= 0) {
            text = unescaped(text.mid(start, close - start));
            message = true;
        }
    }
    // Otherwise a reply read in part ends after the last character that no spelling of a secret has in it: a
    // secret that the unread rest would complete is never shown in part, however long its spelling.
    if (!message && body.size() > bodyReadLimit) {
        qsizetype end = text.size();
        while (end > 0 && !endsEverySpelling(text[end - 1], secrets)) --end;
        text.truncate(end);
    }
    const QByteArray whole = redacted(text, secrets).toUtf8();
    QByteArray shown = whole.left(bodyTextLimit);
    shown.truncate(withoutCutTail(shown));
    QString result = QString::fromUtf8(shown);
    if (message && shown.size() < whole.size() && !result.isEmpty()) result += u'\u2026';
    return result;
}

QString S3CompatibleProvider::redacted(QString text, const QStringList& secrets) {
    static const QString mark = QStringLiteral("[redacted]");
    static const QRegularExpression authorization(
        QStringLiteral(R"(AWS4-HMAC-SHA256\s+Credential=[^\s,<"&]*(\s*,\s*SignedHeaders=[^\s,<"&]*)?)"
                       R"((\s*,\s*Signature=[^\s,<"&]*)?)"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression parameter(
        QStringLiteral(R"(\b(?:X-Amz-)?(?:Credential|Signature)=([^\s,<"&]+))"), QRegularExpression::CaseInsensitiveOption);
    // 64 hexadecimal digits, such as a signature, also when wrapped over lines.
    static const QRegularExpression signature(QStringLiteral(R"((?<![0-9A-Za-z_])(?:[0-9A-Fa-f])") + fold +
                                              QStringLiteral(R"(){63}[0-9A-Fa-f](?![0-9A-Za-z_]))"));
    // Each secret is looked for as it is, whatever its length, in every reading of the text without its folds
    // (see forEachReading): "SECRET&#47;KEY", "SECRET%2fKEY", "SECRET\/KEY", "SECRET%252FKEY" and their mixtures.
    QStringList wanted;
    for (const QString& secret : secrets) {
        const QString bare = Reading(secret).withoutFolds().text;
        if (!bare.isEmpty()) wanted << bare;
    }

    std::vector<std::pair<qsizetype, qsizetype>> hidden;
    forEachReading(text, [&](const Reading& reading) {
        const auto hideAll = [&](const QRegularExpression& pattern, int group) {
            for (auto it = pattern.globalMatch(reading.text); it.hasNext();) {
                const QRegularExpressionMatch match = it.next();
                if (match.capturedLength(group) > 0)
                    hidden.push_back(reading.original(match.capturedStart(group), match.capturedEnd(group)));
            }
        };
        hideAll(authorization, 0);
        hideAll(parameter, 1);
        hideAll(signature, 0);
        if (wanted.isEmpty()) return;
        const Reading bare = reading.withoutFolds();
        for (const QString& secret : wanted) {
            for (qsizetype at = bare.text.indexOf(secret); at >= 0; at = bare.text.indexOf(secret, at + 1))
                hidden.push_back(bare.original(at, at + secret.size()));
        }
    });
    if (hidden.empty()) return text;

    std::sort(hidden.begin(), hidden.end());
    QString result;
    qsizetype copied = 0;
    for (size_t i = 0; i < hidden.size();) {
        const qsizetype begin = hidden[i].first;
        qsizetype end = hidden[i].second;
        for (++i; i < hidden.size() && hidden[i].first <= end; ++i) end = std::max(end, hidden[i].second);
        result += QStringView(text).mid(copied, begin - copied);
        result += mark;
        copied = end;
    }
    result += QStringView(text).mid(copied);
    return result;
}

void S3CompatibleProvider::check(const HttpResponse& response, const QStringList& secrets) {
    if (response.status == 0) throw AppError::uploadFailed("No HTTP response");
    if (response.status >= 200 && response.status <= 299) return;
    throw AppError::uploadFailed(
        QStringLiteral("HTTP %1: %2").arg(response.status).arg(bodyText(response.body, secrets)));
}

std::optional<QString> S3CompatibleProvider::xmlValue(const QByteArray& name, const QByteArray& body) {
    bool valid = false;
    const QString text = decodeUtf8(body, valid);
    if (!valid) return std::nullopt;
    const QString openTag = u'<' + QString::fromUtf8(name) + u'>';
    const QString closeTag = QStringLiteral("</") + QString::fromUtf8(name) + u'>';
    const qsizetype open = text.indexOf(openTag);
    if (open < 0) return std::nullopt;
    const qsizetype start = open + openTag.size();
    const qsizetype close = text.indexOf(closeTag, start);
    if (close < 0) return std::nullopt;
    return text.mid(start, close - start);
}

QUrl S3CompatibleProvider::withQuery(const QUrl& url, const std::vector<std::pair<QString, QString>>& parameters) {
    QByteArray query;
    for (const auto& [name, value] : parameters) {
        if (!query.isEmpty()) query += '&';
        if (name == u"uploads" && value.isEmpty())
            query += "uploads";
        else
            query += AWSSigV4::percentEncode(name.toUtf8(), false) + '=' +
                     AWSSigV4::percentEncode(value.toUtf8(), false);
    }
    QUrl out = url;
    out.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    return out;
}

void S3CompatibleProvider::warnIfCleartext(const QUrl& url) const {
    // Unsigned file bodies sent over plain http to another machine can be read and altered on the way.
    if (url.scheme() == u"http" && !QHostAddress(url.host()).isLoopback() && url.host() != u"localhost")
        log_.notice("%s is plain http: the upload is sent unencrypted", qUtf8Printable(url.host()));
}

HttpResponse S3CompatibleProvider::send(HttpRequest& request, const QByteArray& payloadHash) const {
    // The signer leaves a request without a host unsigned: it must not go out at all.
    if (!request.url.isValid() || request.url.host().isEmpty()) throw AppError::uploadFailed("Invalid endpoint URL");
    request.timeout = limits_.timeout;
    AWSSigV4(config_.accessKeyID, config_.secretAccessKey, config_.region, "s3").sign(request, payloadHash, clock_());
    try {
        return transport_->send(request);
    } catch (const SystemError& error) {
        throw SystemError(error.domain(), error.code(), redacted(error.localizedDescription(), secrets()));
    }
}

UploadResult S3CompatibleProvider::upload(const QByteArray& data, const QString& key,
                                          const QString& contentType) const {
    const QString full = fullKey(key);
    const QUrl url = objectURL(full);
    warnIfCleartext(url);

    HttpRequest request;
    request.method = "PUT";
    request.url = url;
    request.headers = {{"Content-Type", contentType.toUtf8()},
                       {"Content-Length", QByteArray::number(data.size())},
                       {"Cache-Control", cacheControl}};
    request.body = data;
    log_.info("PUT %s (%lld bytes)", qUtf8Printable(url.toString(QUrl::FullyEncoded)), qint64(data.size()));
    const HttpResponse response = send(request, AWSSigV4::hex(AWSSigV4::sha256(data)));
    if (response.status != 0 && (response.status < 200 || response.status > 299))
        log_.error("upload failed: HTTP %d %s", response.status,
                   qUtf8Printable(bodyText(response.body, secrets())));
    checkReply(response);
    return {publicURL(full, url), full};
}

UploadResult S3CompatibleProvider::upload(const QUrl& fileAt, const QString& key, const QString& contentType) const {
    const QString full = fullKey(key);
    const QUrl url = objectURL(full);
    warnIfCleartext(url);
    const QString path = fileAt.toLocalFile();

    std::error_code error;
    const auto fileSize = std::filesystem::file_size(QFile::encodeName(path).toStdString(), error);
    if (error) throw fileError(QFileInfo(path).fileName(), QString::fromStdString(error.message()));
    const auto size = qint64(fileSize);

    if (size <= limits_.singlePutLimit) {
        HttpRequest request;
        request.method = "PUT";
        request.url = url;
        request.headers = {{"Content-Type", contentType.toUtf8()},
                           {"Content-Length", QByteArray::number(size)},
                           {"Cache-Control", cacheControl}};
        request.bodyFile = path;
        log_.info("PUT file %s (%lld bytes)", qUtf8Printable(url.toString(QUrl::FullyEncoded)), size);
        checkReply(send(request, "UNSIGNED-PAYLOAD"));
    } else {
        multipartUpload(fileAt, size, url, contentType);
    }
    return {publicURL(full, url), full};
}

}  // namespace pelvane
