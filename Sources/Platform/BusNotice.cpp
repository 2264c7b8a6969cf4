/*
 * Speaks just enough of the D-Bus wire protocol over a Unix socket to post one desktop notice.
 * postBusNotice drives it: a Connection finds the bus and authenticates, Writer and message() lay
 * out the calls, and answerTo() picks each reply out of the incoming stream by its serial. The
 * server's capabilities must be known before the notice is built, since they decide whether its
 * body is escaped. One deadline, set at the start, covers the waiting in every step, and received
 * bytes gather in one buffer from which whole lines or messages are cut.
 */
#include "Platform/BusNotice.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <QtEndian>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace pelvane {

namespace {

constexpr const char* service = "org.freedesktop.Notifications";
constexpr const char* servicePath = "/org/freedesktop/Notifications";
// Nothing the bus or the server sends before the answers is larger; what is read is bounded as it streams.
constexpr qsizetype maxMessageBytes = 64 * 1024;
// Counts everything received on a connection, the authentication answer included, not what one
// message holds.
constexpr qsizetype maxReadBytes = 256 * 1024;
constexpr int maxMessages = 64;

// Signals have a type of their own that is not listed, so answerTo() passes over them.
enum MessageType : quint8 { methodCall = 1, methodReturn = 2, error = 3 };

// What goes on the wire, little-endian, aligned from the start of what it holds.
struct Writer {
    // Padding is worked out from this buffer's own size, so a part built in a separate Writer
    // stays aligned only if it is later placed at a multiple of 8. In the Notify arguments, an app
    // name of 7 letters fills bytes 0 to 11, the next number 12 to 15 and the empty string 16 to
    // 20; the title's length then starts at 24, after three bytes of padding.
    QByteArray bytes;
    void align(int to) {
        while (bytes.size() % to) bytes.append('\0');
    }
    void byte(quint8 value) { bytes.append(char(value)); }
    void u32(quint32 value) {
        align(4);
        char raw[4];
        qToLittleEndian(value, raw);
        bytes.append(raw, 4);
    }
    void string(const QByteArray& text) {
        u32(quint32(text.size()));
        bytes.append(text);
        bytes.append('\0');
    }
    // Unlike a string, a signature has a one-byte length and needs no alignment.
    void signature(const QByteArray& text) {
        byte(quint8(text.size()));
        bytes.append(text);
        bytes.append('\0');
    }
};

// The four names are borrowed pointers and must outlive the call. The body has to be laid out
// already, exactly as the signature says, because message() copies it unchecked.
struct Call {
    const char* destination;
    const char* path;
    const char* interface;
    const char* member;
    QByteArray signature;
    QByteArray body;
};

QByteArray message(quint32 serial, const Call& call) {
    Writer fields;
    // Each field is a struct, so it starts at a multiple of 8. For the path
    // "/org/freedesktop/DBus" the code and type take 4 bytes, the length 4 and the 21 letters with
    // their NUL 22: 30 in all, and the next field starts at 32.
    const auto field = [&fields](quint8 code, char type, const QByteArray& value) {
        fields.align(8);
        fields.byte(code);
        fields.signature(QByteArray(1, type));
        if (type == 'g') fields.signature(value);
        else fields.string(value);
    };
    field(1, 'o', call.path);
    field(2, 's', call.interface);
    field(3, 's', call.member);
    field(6, 's', call.destination);
    if (!call.signature.isEmpty()) field(8, 'g', call.signature);
    Writer whole;
    whole.byte('l');
    whole.byte(methodCall);
    whole.byte(0);
    whole.byte(1);  // the protocol's version
    whole.u32(quint32(call.body.size()));
    whole.u32(serial);
    // The fields start at 16, aligned as their elements are.
    whole.u32(quint32(fields.bytes.size()));
    whole.bytes += fields.bytes;
    // This padding belongs to neither length in the header, but the body has to start at a
    // multiple of 8.
    whole.align(8);
    whole.bytes += call.body;
    return whole.bytes;
}

// A string the bus takes: UTF-8 without a NUL.
QByteArray text(const QString& value) {
    QString cleaned = value;
    return cleaned.remove(QChar(0)).toUtf8();
}

// Notify's arguments (susssasa{sv}i) as the program's own notices without a sound have them.
QByteArray notifyArguments(const QString& appName, const QString& title, const QString& body) {
    Writer w;
    w.string(text(appName));
    w.u32(0);  // replaces no notice
    w.string({});
    w.string(text(title));
    w.string(text(body));
    w.u32(0);  // no actions
    w.u32(0);  // the hints' length, set below
    const qsizetype lengthAt = w.bytes.size() - 4;
    w.align(8);
    const qsizetype hintsStart = w.bytes.size();
    w.string("suppress-sound");
    w.signature("b");
    w.u32(1);
    // The length leaves out the padding between itself and the first entry. Here the key takes 19
    // bytes, the variant's signature 3, padding 2 and the value 4, so 28 is written.
    qToLittleEndian(quint32(w.bytes.size() - hintsStart), w.bytes.data() + lengthAt);
    w.u32(quint32(-1));  // the server's own timeout
    return w.bytes;
}

// The parts of a received message that the callers need. Numbers in the body follow the sender's
// byte order, and u32At() does not check bounds: the caller makes sure that four bytes are there.
struct Message {
    quint8 type = 0;
    quint32 replySerial = 0;
    bool little = true;
    QByteArray body;

    quint32 u32At(qsizetype at) const {
        return little ? qFromLittleEndian<quint32>(body.constData() + at) : qFromBigEndian<quint32>(body.constData() + at);
    }
};

struct SocketAddress {
    bool abstract = false;
    QByteArray name;
};

// The session bus's Unix socket addresses, in the order given; the systemd user bus where none is given.
QList<SocketAddress> sessionBusAddresses() {
    QList<SocketAddress> found;
    const QByteArray given = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    for (const QByteArray& entry : given.split(';')) {
        const qsizetype colon = entry.indexOf(':');
        if (colon < 0 || entry.left(colon) != "unix") continue;
        for (const QByteArray& pair : entry.mid(colon + 1).split(',')) {
            const qsizetype equals = pair.indexOf('=');
            if (equals < 0) continue;
            const QByteArray key = pair.left(equals);
            // Decoded after the splitting, so an escaped comma or semicolon stays part of the
            // value.
            const QByteArray value = QByteArray::fromPercentEncoding(pair.mid(equals + 1));
            if (key == "path") found.push_back({false, value});
            else if (key == "abstract") found.push_back({true, value});
        }
    }
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    // Applies only when the variable is unset or empty. One that lists nothing but other
    // transports leaves the list empty, and open() fails.
    if (given.isEmpty() && !runtime.isEmpty()) found.push_back({false, runtime + "/bus"});
    return found;
}

// One connection to the bus, every step of it within the deadline.
class Connection {
public:
    explicit Connection(QDeadlineTimer deadline) : deadline_(deadline) {}
    ~Connection() {
        if (fd_ >= 0) ::close(fd_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Connected and authenticated as this user.
    bool open() {
        // The first address that accepts a connection is the one used; if authentication fails
        // there, the rest are not tried.
        for (const SocketAddress& address : sessionBusAddresses()) {
            if (connectTo(address)) break;
        }
        if (fd_ < 0) return false;
        // The user id goes as the hex of its decimal digits: 1000 becomes "31303030". The protocol
        // wants a single NUL byte ahead of the first command.
        const QByteArray uid = QByteArray::number(qulonglong(::getuid())).toHex();
        if (!send(QByteArray(1, '\0') + "AUTH EXTERNAL " + uid + "\r\n")) return false;
        const auto answer = line();
        return answer && answer->startsWith("OK ") && send("BEGIN\r\n");
    }

    bool send(const QByteArray& bytes) {
        qsizetype sent = 0;
        while (sent < bytes.size()) {
            // MSG_NOSIGNAL turns a closed peer into an error return, where SIGPIPE would by
            // default end the process.
            const ssize_t n = ::send(fd_, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
            if (n > 0) {
                sent += n;
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!wait(POLLOUT)) return false;
            } else {
                return false;
            }
        }
        return true;
    }

    // The answer to the call `serial`, past whatever comes first (the bus's own signals, earlier answers).
    std::optional<Message> answerTo(quint32 serial) {
        // The bound keeps a busy stream of unrelated messages from holding the caller here.
        // Messages passed over are dropped, so answers must be asked for in the order in which
        // they are expected.
        for (int i = 0; i < maxMessages; ++i) {
            const auto next = message();
            if (!next) return std::nullopt;
            if ((next->type == methodReturn || next->type == error) && next->replySerial == serial) return next;
        }
        return std::nullopt;
    }

private:
    bool connectTo(const SocketAddress& address) {
        sockaddr_un socketName {};
        socketName.sun_family = AF_UNIX;
        // An abstract name starts after a leading NUL, which the zeroed structure already
        // supplies.
        const qsizetype offset = address.abstract ? 1 : 0;
        // A path needs its terminating NUL; an abstract name is counted exactly.
        if (address.name.isEmpty() || offset + address.name.size() >= qsizetype(sizeof socketName.sun_path)) return false;
        std::memcpy(socketName.sun_path + offset, address.name.constData(), size_t(address.name.size()));
        const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + offset + address.name.size() + (address.abstract ? 0 : 1));
        // Non-blocking, so that a send or receive that cannot go on returns at once and the
        // waiting happens in wait(), under the deadline.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return false;
        int result;
        do result = ::connect(fd, reinterpret_cast<const sockaddr*>(&socketName), length);
        while (result != 0 && errno == EINTR);
        if (result != 0) {
            ::close(fd);
            return false;
        }
        fd_ = fd;
        return true;
    }

    bool wait(short events) {
        for (;;) {
            // Zero means that the deadline has passed; a negative value means that there is none,
            // and poll then waits without limit.
            const qint64 left = deadline_.remainingTime();
            if (left == 0) return false;
            pollfd entry{fd_, events, 0};
            const int ready = ::poll(&entry, 1, left < 0 ? -1 : int(std::min<qint64>(left, 1 << 30)));
            if (ready < 0 && errno == EINTR) continue;
            // A hang-up or socket error also counts as ready; the send or receive that follows
            // reports it.
            return ready > 0;
        }
    }

    bool fill() {
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n > 0) {
                read_ += n;
                in_.append(chunk, n);
                // False once the total passes the limit, even though the bytes were received. A
                // closed connection, where recv gives 0, also ends in false.
                return read_ <= maxReadBytes;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait(POLLIN)) continue;
            return false;
        }
    }

    std::optional<QByteArray> line() {
        qsizetype end;
        while ((end = in_.indexOf("\r\n")) < 0) {
            if (in_.size() > 4096 || !fill()) return std::nullopt;
        }
        const QByteArray taken = in_.left(end);
        // Bytes after the line end stay in the buffer for the next reader.
        in_.remove(0, end + 2);
        return taken;
    }

    std::optional<Message> message() {
        // The fixed part of the header is 16 bytes: byte order, type, flags and version, then body
        // length, serial and fields length.
        while (in_.size() < 16) {
            if (!fill()) return std::nullopt;
        }
        if (in_[0] != 'l' && in_[0] != 'B') return std::nullopt;
        Message found;
        found.little = in_[0] == 'l';
        found.type = quint8(in_[1]);
        const auto u32At = [&found, this](qsizetype at) {
            return found.little ? qFromLittleEndian<quint32>(in_.constData() + at) : qFromBigEndian<quint32>(in_.constData() + at);
        };
        const quint32 bodyLength = u32At(4);
        const quint32 fieldsLength = u32At(12);
        // Checked before the sizes are added or waited for, so a huge length cannot make the loop
        // below gather data for it.
        if (bodyLength > maxMessageBytes || fieldsLength > maxMessageBytes) return std::nullopt;
        const qsizetype fieldsEnd = 16 + qsizetype(fieldsLength);
        // Rounds up to a multiple of 8: with 45 bytes of fields they end at 61 and the body starts
        // at 64; a body of 20 makes 84 in total.
        const qsizetype bodyStart = (fieldsEnd + 7) & ~qsizetype(7);
        const qsizetype total = bodyStart + qsizetype(bodyLength);
        while (in_.size() < total) {
            if (!fill()) return std::nullopt;
        }
        // Each header field: its code, a one-letter signature and the value.
        for (qsizetype at = 16; (at = (at + 7) & ~qsizetype(7)) < fieldsEnd;) {
            if (at + 4 > fieldsEnd || in_[at + 1] != 1) return std::nullopt;
            const quint8 code = quint8(in_[at]);
            const char type = in_[at + 2];
            at += 4;
            if (type == 'g') {
                if (at >= fieldsEnd) return std::nullopt;
                at += 1 + qsizetype(quint8(in_[at])) + 1;
                continue;
            }
            // The header fields that the protocol defines use only these types and 'g'. Another
            // type has an unknown size, so the rest could not be stepped over and the message is
            // refused.
            if (type != 'u' && type != 's' && type != 'o') return std::nullopt;
            at = (at + 3) & ~qsizetype(3);
            if (at + 4 > fieldsEnd) return std::nullopt;
            const quint32 value = u32At(at);
            at += 4;
            // Field 5 is the reply serial. It stays 0 when absent, which matches no call, as the
            // serials used here start at 1.
            if (type == 'u' && code == 5) found.replySerial = value;
            if (type != 'u') at += qsizetype(value) + 1;
        }
        found.body = in_.mid(bodyStart, bodyLength);
        in_.remove(0, total);
        return found;
    }

    QDeadlineTimer deadline_;
    int fd_ = -1;
    QByteArray in_;
    qsizetype read_ = 0;
};

// Whether GetCapabilities' answer (as) names "body-markup".
bool readsMarkup(const Message& answer) {
    const QByteArray& body = answer.body;
    if (body.size() < 4) return false;
    // The array's stated length is cut to the bytes present, and each string must fit within that
    // end, its NUL included.
    const qsizetype end = std::min(body.size(), 4 + qsizetype(answer.u32At(0)));
    for (qsizetype at = 4; (at = (at + 3) & ~qsizetype(3)) + 4 <= end;) {
        const qsizetype length = qsizetype(answer.u32At(at));
        at += 4;
        if (at + length + 1 > end) return false;
        if (QByteArray::fromRawData(body.constData() + at, length) == "body-markup") return true;
        at += length + 1;
    }
    return false;
}

}  // namespace

// Blocks the calling thread until the answer, a failure or the timeout. The connection is closed
// on every return path.
bool postBusNotice(const QString& appName, const QString& title, const QString& body, int timeoutMs) {
    Connection bus{QDeadlineTimer(timeoutMs)};
    if (!bus.open()) return false;
    constexpr quint32 hello = 1;
    constexpr quint32 capabilities = 2;
    constexpr quint32 notify = 3;
    const Call helloCall{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello", {}, {}};
    const Call capabilitiesCall{service, servicePath, service, "GetCapabilities", {}, {}};
    // The bus requires Hello as a connection's first message. Both calls go out together to save a
    // round trip, and Hello's own answer is skipped while waiting for the second.
    if (!bus.send(message(hello, helloCall) + message(capabilities, capabilitiesCall))) return false;
    // No server answers: no one would show the notice.
    const auto offered = bus.answerTo(capabilities);
    if (!offered || offered->type != methodReturn) return false;
    // Only the body is escaped, never the title: "a < b" goes out as "a &lt; b" to a server that
    // reads markup, and unchanged to one that would show the entity literally.
    const QString shown = readsMarkup(*offered) ? body.toHtmlEscaped() : body;
    const Call notifyCall{service, servicePath, service, "Notify", "susssasa{sv}i", notifyArguments(appName, title, shown)};
    if (!bus.send(message(notify, notifyCall))) return false;
    const auto answer = bus.answerTo(notify);
    return answer && answer->type == methodReturn;
}

}  // namespace pelvane
