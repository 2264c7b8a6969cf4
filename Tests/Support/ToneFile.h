#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <cmath>
#include <gtest/gtest.h>

namespace pelvane::test {

// A minute of a 440 Hz tone as 8 kHz mono WAV: long enough to be seen playing on a busy machine.
inline void writeTone(const QString& path, int amplitude) {
    const quint32 rate = 8000, samples = rate * 60, bytes = samples * 2;
    QByteArray wav;
    const auto u32 = [&](quint32 v) { for (int i = 0; i < 4; ++i) wav.append(char(v >> (8 * i))); };
    const auto u16 = [&](quint16 v) { for (int i = 0; i < 2; ++i) wav.append(char(v >> (8 * i))); };
    wav.append("RIFF");
    u32(36 + bytes);
    wav.append("WAVEfmt ");
    u32(16), u16(1), u16(1), u32(rate), u32(rate * 2), u16(2), u16(16);
    wav.append("data");
    u32(bytes);
    for (quint32 i = 0; i < samples; ++i) u16(quint16(qint16(amplitude * std::sin(i * 2 * M_PI * 440 / rate))));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(wav), wav.size());
}

}  // namespace pelvane::test
