// Uploads a 100 MiB file (one streamed PUT) and a 256 MiB file (multipart) to the loopback S3 peer and prints
// the throughput and the peak memory each upload added to the process: files are never read whole.
#include "Services/Upload/NetworkTransport.h"
#include "Services/Upload/S3CompatibleProvider.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

using namespace pelvane;

namespace {

// Resident set size fields of /proc/self/status, in KiB.
long statusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    return -1;
}

void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (QProcess::execute("bash", {S3PEER_INSTALL, S3PEER_SOURCE, S3PEER_DIR}) != 0) {
        std::fprintf(stderr, "upload: the S3 peer could not be installed\n");
        return 1;
    }
    QProcess peer;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("NODE_PATH", S3PEER_DIR "/node_modules");
    peer.setProcessEnvironment(environment);
    peer.start("node", {S3PEER_SOURCE "/front.js"});
    QByteArray line;
    while (!line.contains('\n') && peer.waitForReadyRead(20000)) line += peer.readAll();
    const int port = QJsonDocument::fromJson(line).object()["port"].toInt();
    if (port == 0) {
        std::fprintf(stderr, "upload: the S3 peer did not start\n");
        return 1;
    }

    S3CompatibleProvider::Config config;
    config.endpoint = QUrl(QString("http://127.0.0.1:%1").arg(port));
    config.region = "us-east-1";
    config.bucket = "shots";
    config.accessKeyID = "S3RVER";
    config.secretAccessKey = "S3RVER";
    const S3CompatibleProvider provider(config, std::make_shared<NetworkTransport>());
    QTemporaryDir dir;

    // The largest single PUT (streamed from the file) and a multipart upload.
    bool ok = true;
    for (const qint64 mebibytes : {100LL, 256LL}) {
        const QString path = dir.filePath(QString("file-%1.bin").arg(mebibytes));
        {
            QFile file(path);
            file.open(QIODevice::WriteOnly);
            const QByteArray block(1 << 20, 'p');
            for (qint64 i = 0; i < mebibytes; ++i) file.write(block);
        }
        resetPeak();
        const long baseline = statusKiB("VmRSS:");
        QElapsedTimer timer;
        timer.start();
        try {
            provider.upload(QUrl::fromLocalFile(path), QFileInfo(path).fileName(), "application/octet-stream");
        } catch (const std::exception& error) {
            std::fprintf(stderr, "upload: failed: %s\n", error.what());
            ok = false;
        }
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        const long added = statusKiB("VmHWM:") - baseline;
        std::printf("upload: %lld MiB %s to the loopback peer in %.2f s, %.1f MiB/s\n", mebibytes,
                    mebibytes > 100 ? "multipart" : "single PUT", seconds, double(mebibytes) / seconds);
        std::printf("upload: peak memory %.1f MiB above the baseline (limit 64 MiB)%s\n", double(added) / 1024.0,
                    added > 64 * 1024 ? " - OVER" : "");
        std::fflush(stdout);
        ok = ok && added <= 64 * 1024;
        QFile::remove(path);
    }

    peer.closeWriteChannel();
    if (!peer.waitForFinished(5000)) peer.kill();
    return ok ? 0 : 1;
}
