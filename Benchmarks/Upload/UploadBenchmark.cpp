// Uploads a 100 MiB file (one streamed PUT) and a 256 MiB file (multipart) to the loopback S3 peer and, in the
// same run, has rclone copy the same files to the same peer. Prints each throughput beside rclone's with their
// ratio, the peak memory each of our uploads added, and where the time goes: reading the file, hashing it (a
// cost rclone's checksums pay and our unsigned bodies do not), sending to a front that discards what it gets,
// and the store behind it.
#include "Services/Upload/AWSSigV4.h"
#include "Services/Upload/NetworkTransport.h"
#include "Services/Upload/S3CompatibleProvider.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace pelvane;

namespace {

constexpr qint64 mebibyte = 1 << 20;

// Resident set size fields of /proc/self/status, in KiB.
long statusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    return -1;
}

void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

class Peer {
public:
    explicit Peer(const QStringList& arguments) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("NODE_PATH", S3PEER_DIR "/node_modules");
        process_.setProcessEnvironment(environment);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start("node", QStringList{S3PEER_SOURCE "/front.js"} + arguments);
        QByteArray line;
        while (!line.contains('\n') && process_.waitForReadyRead(20000)) line += process_.readAll();
        port_ = QJsonDocument::fromJson(line).object()["port"].toInt();
    }
    ~Peer() {
        process_.closeWriteChannel();
        if (!process_.waitForFinished(5000)) process_.kill();
        process_.waitForFinished(1000);
    }
    int port() const { return port_; }
    QString endpoint() const { return QString("http://127.0.0.1:%1").arg(port_); }

private:
    QProcess process_;
    int port_ = 0;
};

struct Run {
    double seconds = -1;
    double addedMiB = 0;
    double rate(qint64 size) const { return seconds > 0 ? double(size) / mebibyte / seconds : 0; }
};

// The median time of the runs (a failed run counts as the slowest), with the largest memory figure.
Run median(std::vector<Run> runs) {
    double added = 0;
    for (const Run& run : runs) added = std::max(added, run.addedMiB);
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) {
        return (a.seconds < 0 ? 1e9 : a.seconds) < (b.seconds < 0 ? 1e9 : b.seconds);
    });
    return {runs[runs.size() / 2].seconds, added};
}

// Three runs of ours and of rclone's, alternating, so a change in the machine's load touches both.
std::pair<Run, Run> sideBySide(const std::function<Run(int)>& pelvane, const std::function<Run(int)>& theirs) {
    std::vector<Run> a, b;
    for (int i = 0; i < 3; ++i) {
        a.push_back(pelvane(i));
        b.push_back(theirs(i));
    }
    return {median(a), median(b)};
}

Run ours(const Peer& peer, const QString& path, const QString& key) {
    S3CompatibleProvider::Config config;
    config.endpoint = QUrl(peer.endpoint());
    config.region = "us-east-1";
    config.bucket = "shots";
    config.accessKeyID = "S3RVER";
    config.secretAccessKey = "S3RVER";
    const S3CompatibleProvider provider(config, std::make_shared<NetworkTransport>());
    resetPeak();
    const long baseline = statusKiB("VmRSS:");
    QElapsedTimer timer;
    timer.start();
    try {
        provider.upload(QUrl::fromLocalFile(path), key, "application/octet-stream");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "upload: failed: %s\n", error.what());
        return {};
    }
    return {double(timer.nsecsElapsed()) / 1e9, double(statusKiB("VmHWM:") - baseline) / 1024.0};
}

// rclone copying the file to the peer through a remote defined by environment variables, with our part size
// and single-PUT limit (rclone sends a file of its cut-off size in parts, ours only above 100 MiB); nothing of
// the machine's own AWS or rclone settings reaches it.
Run rclone(const Peer& peer, const QString& path, const QString& key, bool stores = true) {
    const QString program = QStandardPaths::findExecutable("rclone");
    if (program.isEmpty()) return {};
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString& name : environment.keys())
        if (name.startsWith("AWS_") || name.startsWith("RCLONE_")) environment.remove(name);
    const std::pair<const char*, QString> remote[] = {
        {"TYPE", "s3"},          {"PROVIDER", "Other"},           {"ENDPOINT", peer.endpoint()},
        {"REGION", "us-east-1"}, {"ACCESS_KEY_ID", "S3RVER"},     {"SECRET_ACCESS_KEY", "S3RVER"},
        {"FORCE_PATH_STYLE", "true"},
    };
    for (const auto& [name, value] : remote) environment.insert(QString("RCLONE_CONFIG_PEER_") + name, value);
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer timer;
    timer.start();
    QStringList arguments = {"copyto", path, "peer:shots/" + key, "--config", "/dev/null", "--s3-chunk-size", "16M",
                             "--s3-upload-cutoff", "101M", "--retries", "1", "--low-level-retries", "1"};
    if (!stores) arguments << "--s3-no-head";  // a discarding front has nothing to show afterwards
    process.start(program, arguments);
    if (!process.waitForFinished(600000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        std::fprintf(stderr, "upload: rclone failed\n");
        return {};
    }
    return {double(timer.nsecsElapsed()) / 1e9, 0};
}

double readRate(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return 0;
    QByteArray buffer(16 * mebibyte, Qt::Uninitialized);
    QElapsedTimer timer;
    timer.start();
    qint64 total = 0;
    for (qint64 got; (got = file.read(buffer.data(), buffer.size())) > 0;) total += got;
    return double(total) / mebibyte / (double(timer.nsecsElapsed()) / 1e9);
}

double hashRate() {
    const QByteArray buffer(16 * mebibyte, 'h');
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < 8; ++i) AWSSigV4::sha256(buffer);
    return 8.0 * 16 / (double(timer.nsecsElapsed()) / 1e9);
}

void writeFile(const QString& path, qint64 size) {
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    QByteArray block(mebibyte, Qt::Uninitialized);
    quint64 state = 0x9E3779B97F4A7C15ull;
    for (qint64 written = 0; written < size; written += block.size()) {
        for (qsizetype i = 0; i + 8 <= block.size(); i += 8) {
            state ^= state << 13, state ^= state >> 7, state ^= state << 17;
            std::memcpy(block.data() + i, &state, 8);
        }
        file.write(block);
    }
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (QProcess::execute("bash", {S3PEER_INSTALL, S3PEER_SOURCE, S3PEER_DIR}) != 0) {
        std::fprintf(stderr, "upload: the S3 peer could not be installed\n");
        return 1;
    }
    const Peer peer({});
    const Peer discarding({"--discard"});
    if (peer.port() == 0 || discarding.port() == 0) {
        std::fprintf(stderr, "upload: the S3 peer did not start\n");
        return 1;
    }
    if (QStandardPaths::findExecutable("rclone").isEmpty())
        std::printf("upload: rclone is not installed (scripts/install-deps --bench): no comparison\n");

    QTemporaryDir dir;
    bool ok = true;
    for (const qint64 mebibytes : {100LL, 256LL}) {
        const qint64 size = mebibytes * mebibyte;
        const QString path = dir.filePath(QString("file-%1.bin").arg(mebibytes));
        writeFile(path, size);
        const QString kind = mebibytes > 100 ? "multipart" : "single PUT";
        const QString key = QString("bench-%1.bin").arg(mebibytes);

        const auto [pelvane, theirs] = sideBySide(
            [&](int i) { return ours(peer, path, QString("%1-%2").arg(i).arg(key)); },
            [&](int i) { return rclone(peer, path, QString("rclone-%1-%2").arg(i).arg(key)); });
        ok = ok && pelvane.seconds > 0 && pelvane.addedMiB <= 64;
        const double ratio = theirs.seconds > 0 ? pelvane.rate(size) / theirs.rate(size) : 0;
        std::printf("upload: %lld MiB %s: pelvane %.1f MiB/s, rclone %.1f MiB/s, ratio %.2fx (goal >= 1)%s\n",
                    mebibytes, qPrintable(kind), pelvane.rate(size), theirs.rate(size), ratio,
                    ratio > 0 && ratio < 1 ? " - BELOW" : "");
        std::printf("upload: %lld MiB %s: peak memory %.1f MiB above the baseline (limit 64 MiB)%s\n", mebibytes,
                    qPrintable(kind), pelvane.addedMiB, pelvane.addedMiB > 64 ? " - OVER" : "");

        const auto [front, theirsToFront] = sideBySide([&](int) { return ours(discarding, path, key); },
                                                       [&](int) { return rclone(discarding, path, key, false); });
        std::printf("upload: %lld MiB %s, where the time goes: read %.0f MiB/s, SHA-256 %.0f MiB/s (not on our "
                    "path); to a front that discards: pelvane %.1f MiB/s, rclone %.1f MiB/s; the store takes %.0f%% "
                    "of our time\n",
                    mebibytes, qPrintable(kind), readRate(path), hashRate(), front.rate(size), theirsToFront.rate(size),
                    front.seconds > 0 ? 100.0 * (pelvane.seconds - front.seconds) / pelvane.seconds : 0.0);
        std::fflush(stdout);
        QFile::remove(path);
    }
    return ok ? 0 : 1;
}
