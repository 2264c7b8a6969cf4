#pragma once

#include "Platform/RegularFile.h"

#include <QIODevice>
#include <QString>

namespace pelvane {

// A local regular file opened as RegularFile opens it, for readers that take a device (Qt's image reader): read
// through the descriptor that was checked, and never past `maxBytes`. A file larger than that is not opened, and
// one that grows past it meanwhile gives a read error there, never a short file read as whole.
class RegularFileDevice : public QIODevice {
public:
    // Open for reading when the name holds a regular file of at most `maxBytes`; otherwise closed, with the reason
    // in errorString().
    RegularFileDevice(const QString& path, qint64 maxBytes, RegularFile::Links links = RegularFile::Links::follow);
    ~RegularFileDevice() override;

    RegularFileDevice(const RegularFileDevice&) = delete;
    RegularFileDevice& operator=(const RegularFileDevice&) = delete;

    // The descriptor, -1 when closed.
    int descriptor() const { return fd_; }

    bool isSequential() const override { return false; }
    qint64 size() const override;
    bool seek(qint64 position) override;
    void close() override;

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QString tooLarge() const;

    int fd_ = -1;
    qint64 maxBytes_;
    qint64 offset_ = 0;
};

}  // namespace pelvane
