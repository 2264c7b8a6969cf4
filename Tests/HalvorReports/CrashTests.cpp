/*
 * Follows a crash from the raw record in the pending folder through PendingCrashSource, which
 * converts it to JSON, to CrashStore, which saves, prunes and announces it. The store tests use a
 * fake source and a fixed clock, so that dates and age limits are exact. Later tests let a helper
 * process really crash, or lay out the pending folder by hand. Deliveries may be dealt with after
 * the call that caused them, so tests wait for a visible effect before they look at the store.
 */
#include "HalvorReports/CrashStore.h"
#include "HalvorReports/PendingCrashSource.h"
#include "ReportsTestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>
#include <csignal>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

using halvor::CrashPayload;
using halvor::CrashStore;
using halvor::PendingCrashSource;
using namespace reports_test;

namespace {

// The store's idea of the present in the fixture. Ages are counted from here, so a crash can be
// put on either side of the 30 days whatever the real date is.
const QDateTime now = QDateTime(QDate(2026, 5, 1), QTime(9, 30, 0), Qt::UTC);

// The order of the members matters: the store is built from dir and source, so both must be
// constructed before it and destroyed after it.
struct StoreFixture : ::testing::Test {
    QTemporaryDir dir;
    FakeCrashSource source;
    CrashStore store{dir.path(), source, [] { return now; }};
    std::vector<QDateTime> found;

    // Called by each test itself, which leaves room to fill source.past beforehand.
    void start() {
        store.start([this](QDateTime date) { found.push_back(date); });
    }
};

QStringList fileNames(const std::vector<CrashStore::Crash>& crashes) {
    QStringList names;
    for (const auto& crash : crashes) names << QFileInfo(crash.file).fileName();
    return names;
}

}  // namespace

TEST(CrashStoreNames, AreFnv1a64InHex) {
    // Empty input leaves FNV's starting value untouched, so this pins the offset basis; the next
    // two pin the xor and multiply steps.
    EXPECT_EQ(CrashStore::hashName(""), "cbf29ce484222325");
    EXPECT_EQ(CrashStore::hashName("a"), "af63dc4c8601ec8c");
    EXPECT_EQ(CrashStore::hashName("foobar"), "85944171f73967e8");
    // Guards the zero padding. About one hash in sixteen starts with a zero digit, so some of 300
    // inputs would come out short without it.
    for (int i = 0; i < 300; ++i) EXPECT_EQ(CrashStore::hashName(QByteArray::number(i)).size(), 16);
}

TEST_F(StoreFixture, SavesEachCrashOnceAndAnnouncesNewOnes) {
    // A payload with two crashes, one with an empty list and one with no list at all. Only the
    // first leads to files, and its two crashes share a single announcement.
    source.past = {payload({"{\"a\":1}", "{\"b\":2}"}, now.addSecs(-60)), payload({}, now), {std::nullopt, now}};
    start();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], now.addSecs(-60));
    const auto all = store.all();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].date, now.addSecs(-60));
    // The name is the hash of the content, so the same crash delivered again maps to the same
    // file.
    EXPECT_EQ(readFile(QDir(store.crashesFolder()).filePath(CrashStore::hashName("{\"b\":2}") + ".json")), "{\"b\":2}");
    // Crash data is for the owner only: 0700 on the folder, 0600 on the files.
    EXPECT_EQ(modeOf(store.crashesFolder()), 0700u);
    EXPECT_EQ(modeOf(all[0].file), 0600u);

    // Known again: nothing written, no announcement, but the prune still runs.
    writeFile(QDir(store.crashesFolder()).filePath("0000000000000000.json"), "old");
    QFile old(QDir(store.crashesFolder()).filePath("0000000000000000.json"));
    old.open(QIODevice::ReadWrite);
    // The text "old" holds no date, so the prune has to go by the modification time, here one day
    // past the limit. Qt can set it only while the file is open.
    old.setFileTime(now.addDays(-31), QFileDevice::FileModificationTime);
    old.close();
    source.deliver({payload({"{\"a\":1}"}, now)});
    // A known crash is not announced, so the wait goes by the payloads handed over: three at the
    // start plus this one. The checks below count on the hand-over coming after the prune.
    ASSERT_TRUE(waitUntil([&] { return source.handedOverCount == 4; }));
    EXPECT_EQ(found.size(), 1u);
    EXPECT_EQ(store.all().size(), 2u);
    EXPECT_FALSE(old.exists());
}

TEST_F(StoreFixture, KeepsTheFiveNewestOfThirtyDays) {
    start();
    std::vector<CrashPayload> batch;
    // One hour apart, newest first: i = 0 is dated now and i = 6 six hours earlier, so 5 and 6
    // fall to the limit of five.
    for (int i = 0; i < 7; ++i) batch.push_back(payload({QByteArray::number(i)}, now.addSecs(-i * 3600)));
    batch.push_back(payload({"ancient"}, now.addDays(-40)));
    // Not a crash file by its name, so pruning must leave it alone.
    writeFile(QDir(store.crashesFolder()).filePath("notes.txt"), "keep me");
    source.deliver(batch);
    ASSERT_TRUE(waitUntil([&] { return !found.empty(); }));
    // A batch is announced once, with the date of its newest crash.
    EXPECT_EQ(found, std::vector<QDateTime>{now});
    const auto all = store.all();
    ASSERT_EQ(all.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(all[i].date, now.addSecs(-i * 3600));
    EXPECT_TRUE(QFile::exists(QDir(store.crashesFolder()).filePath("notes.txt")));

    // A crash past the cut-off is written, pruned at once and still announced.
    found.clear();
    source.deliver({payload({"older than a month"}, now.addDays(-31))});
    ASSERT_TRUE(waitUntil([&] { return !found.empty(); }));
    EXPECT_EQ(found[0], now.addDays(-31));
    EXPECT_EQ(store.all().size(), 5u);
}

TEST_F(StoreFixture, EqualDatesKeepFolderOrderAndRemoveDeletes) {
    source.past = {payload({"x", "y", "z"}, now)};
    start();
    // Unsorted gives the order in which the folder lists its entries. Matching it for equal dates
    // means the store's sort by date has to be stable.
    const QStringList listed = QDir(store.crashesFolder()).entryList(QDir::Files, QDir::Unsorted);
    EXPECT_EQ(fileNames(store.all()), listed);
    store.remove(store.all()[1]);
    EXPECT_EQ(store.all().size(), 2u);
}

TEST_F(StoreFixture, DeliveryFromAnotherThreadIsSavedOnTheGuiThread) {
    start();
    QThread* savedOn = nullptr;
    // The callback notes the thread it runs on, which shows where the delivery ended up.
    store.start([&](QDateTime) { savedOn = QThread::currentThread(); });
    std::thread worker([&] { source.deliver({payload({"from a worker"}, now)}); });
    // The main thread is blocked here and handles no events, so a deliver() that waited for it
    // would deadlock.
    worker.join();
    ASSERT_TRUE(waitUntil([&] { return savedOn != nullptr; }));
    EXPECT_EQ(savedOn, QCoreApplication::instance()->thread());
}

TEST(PendingCrashSource, ConvertsRecordsDeterministicallyAndKeepsUnparsedOnes) {
    const QByteArray raw =
        "signal=11\ncode=1\naddress=0x10\ntime=1777000000\npid=42\ntid=43\nversion=1.2.3\nbuild=7\nframes:\n"
        "/usr/bin/pelvane(+0x1234) [0x5555]\nimages:\n"
        "555555554000-555555556000 r-xp 00001000 08:01 123 /usr/bin/pelvane\n";
    std::optional<QDateTime> time;
    const QByteArray json = PendingCrashSource::convert(raw, false, &time);
    // The bytes must be the same each time because the store names a crash by their hash; any
    // difference would save and announce the same record twice.
    EXPECT_EQ(json, PendingCrashSource::convert(raw, false));
    const QJsonObject object = QJsonDocument::fromJson(json).object();
    EXPECT_EQ(object.value("kind").toString(), "signal");
    EXPECT_EQ(object.value("signalName").toString(), "SIGSEGV");
    EXPECT_EQ(object.value("time").toString(), "2026-04-24T03:06:40Z");
    // This is the record's tid, 43, and not its pid, 42.
    EXPECT_EQ(object.value("thread").toInt(), 43);
    EXPECT_EQ(object.value("frames").toArray().size(), 1);
    EXPECT_EQ(object.value("images").toArray().at(0).toObject().value("path").toString(), "/usr/bin/pelvane");
    // The out parameter and the JSON text carry the same moment: 1777000000 seconds after the
    // epoch.
    EXPECT_EQ(time, QDateTime::fromSecsSinceEpoch(1777000000, Qt::UTC));

    // Text without any known field is kept whole under "raw" instead of being dropped, so a
    // damaged record can still be stored.
    const QJsonObject broken = QJsonDocument::fromJson(PendingCrashSource::convert("garbage", false)).object();
    EXPECT_EQ(broken.value("kind").toString(), "unparsed");
    EXPECT_EQ(broken.value("raw").toString(), "garbage");
}

TEST(PendingCrashSource, OversizedRecordIsNotReadWhole) {
    QTemporaryDir dir;
    const QString path = dir.filePath("1-1.crash");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Growing the file by resize writes no data, so 64 MiB cost little where the file system
    // supports sparse files.
    ASSERT_TRUE(file.resize(64LL * 1024 * 1024));
    file.close();
    PendingCrashSource source(dir.path());
    const auto payloads = source.readRecords();
    ASSERT_EQ(payloads.size(), 1u);
    const QByteArray json = payloads[0].crashes->front();
    const QJsonObject object = QJsonDocument::fromJson(json).object();
    EXPECT_EQ(object.value("kind").toString(), "unparsed");
    // Characters can be compared with bytes because the file is all zero bytes, each of which
    // becomes one character.
    EXPECT_EQ(object.value("raw").toString().size(), PendingCrashSource::maxRawBytes);
    // There is no time field to read, so the file's modification time dates the crash.
    EXPECT_EQ(payloads[0].timeStampEnd, QFileInfo(path).lastModified().toUTC());
}

// Runs the crash helper in `mode` with its data in `home`, without a core file; it must end by `signal`.
static void crashHelper(const QString& home, const char* mode, int signal) {
    QProcess helper;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The helper asks for the default folder, which lies below XDG_DATA_HOME, so its records land
    // in the caller's temporary home.
    environment.insert("XDG_DATA_HOME", home);
    helper.setProcessEnvironment(environment);
    // Runs in the child between fork and exec, so the limit does not touch the test process. Only
    // async-signal-safe work belongs in here.
    helper.setChildProcessModifier([] {
        const rlimit none{0, 0};
        ::setrlimit(RLIMIT_CORE, &none);
    });
    helper.start(CRASH_HELPER, {mode});
    ASSERT_TRUE(helper.waitForFinished(60000)) << mode;
    EXPECT_EQ(helper.exitStatus(), QProcess::CrashExit) << mode;
    // After a crash QProcess reports the signal number as the exit code on Unix. This also shows
    // that the catcher lets the process die by its signal and does not turn it into a normal exit.
    EXPECT_EQ(helper.exitCode(), signal) << mode;
}

// The parameters are the helper's mode, the signal it must die by, and the exception line expected
// in the record, or null if nothing is thrown.
class CrashingHelper : public ::testing::TestWithParam<std::tuple<const char*, int, const char*>> {};

// The helper crashes under the catcher; the next start stores exactly one crash and announces it once.
TEST_P(CrashingHelper, LeavesOneCrashForTheNextStart) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the crash catcher is off under a sanitizer, which has its own handlers";
#endif
    const auto [mode, signal, exception] = GetParam();
    QTemporaryDir home;
    // An ASSERT inside crashHelper leaves only that function; this wrapper ends the test as well.
    ASSERT_NO_FATAL_FAILURE(crashHelper(home.path(), mode, signal));

    const QString reports = home.filePath("com.tallowin.pelvane/Reports");
    const QString pending = reports + "/pending";
    const QStringList records = QDir(pending).entryList({"*.crash"}, QDir::Files);
    ASSERT_EQ(records.size(), 1);
    const QString raw = QString::fromUtf8(readFile(pending + "/" + records[0]));
    // The newline closes the number, so a longer one with the same first digits does not match.
    EXPECT_TRUE(raw.contains(QString("signal=%1\n").arg(signal)));
    // The values the helper passes to install().
    EXPECT_TRUE(raw.contains("version=1.2.3\nbuild=42\n"));
    if (exception) {
        EXPECT_TRUE(raw.contains(exception)) << raw.left(400).toStdString();
    }

    PendingCrashSource source(pending);
    std::vector<QDateTime> found;
    {
        // The store lives only in this block, so the second start further down has nothing but the
        // files on disk to go by.
        CrashStore store(reports, source);
        store.start([&](QDateTime date) { found.push_back(date); });
        ASSERT_TRUE(waitUntil([&] { return !found.empty(); }));
        const auto all = store.all();
        ASSERT_EQ(all.size(), 1u);
        const QJsonObject crash = QJsonDocument::fromJson(readFile(all[0].file)).object();
        EXPECT_EQ(crash.value("signal").toInt(), signal);
        EXPECT_EQ(crash.value("kind").toString(), exception ? "exception" : "signal");
        EXPECT_GE(crash.value("frames").toArray().size(), 1);
        EXPECT_GE(crash.value("images").toArray().size(), 1);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0], all[0].date);
        EXPECT_LE(qAbs(found[0].secsTo(QDateTime::currentDateTimeUtc())), 60);
    }
    // A stored record has to leave the pending folder, or the next start would read it again.
    EXPECT_TRUE(QDir(pending).entryList({"*.crash"}, QDir::Files).isEmpty());

    PendingCrashSource again(pending);
    CrashStore next(reports, again);
    next.start([&](QDateTime date) { found.push_back(date); });
    // An announcement that must not come cannot be waited for. Instead the pool is drained first
    // and then the events it queued for this thread, after which an unchanged count means
    // something.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    EXPECT_EQ(found.size(), 1u);
    EXPECT_EQ(next.all().size(), 1u);
}

// An uncaught throw ends in abort, hence SIGABRT together with the exception text. A stack
// overflow arrives as SIGSEGV with the normal stack used up, so its handler needs a stack of its
// own.
INSTANTIATE_TEST_SUITE_P(Kinds, CrashingHelper,
                         ::testing::Values(std::make_tuple("segv", SIGSEGV, nullptr),
                                           std::make_tuple("abort", SIGABRT, nullptr),
                                           std::make_tuple("throw", SIGABRT,
                                                           "exception=std::runtime_error: the helper gave up"),
                                           std::make_tuple("stackoverflow", SIGSEGV, nullptr)),
                         [](const auto& info) { return std::string(std::get<0>(info.param)); });

// An abort after the quit had saved and closed everything is recorded as such and is not offered at the next start;
// one before it, in the same folder, still is.
TEST(CrashCatcher, AnAbortAfterACleanQuitIsNotOfferedAndOneBeforeStillIs) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the crash catcher is off under a sanitizer, which has its own handlers";
#endif
    QTemporaryDir home;
    const QString reports = home.filePath("com.tallowin.pelvane/Reports");
    const QString pending = reports + "/pending";
    QStringList raws;
    // Both runs share one home, so the second must add its record beside the first and not
    // overwrite it.
    for (const char* mode : {"abortAfterQuit", "abort"}) ASSERT_NO_FATAL_FAILURE(crashHelper(home.path(), mode, SIGABRT));
    const QStringList records = QDir(pending).entryList({"*.crash"}, QDir::Files);
    ASSERT_EQ(records.size(), 2);
    int marked = 0;
    for (const QString& record : records) {
        const QByteArray json = PendingCrashSource::convert(readFile(pending + "/" + record), false);
        // Adds 1 for a record marked as coming after the quit and 0 otherwise, so the two runs
        // have to total exactly 1.
        marked += PendingCrashSource::afterCleanQuit(json);
        EXPECT_EQ(QJsonDocument::fromJson(json).object().value("signal").toInt(), SIGABRT);
    }
    EXPECT_EQ(marked, 1);

    PendingCrashSource source(pending);
    std::vector<QDateTime> found;
    CrashStore store(reports, source);
    store.start([&](QDateTime date) { found.push_back(date); });
    ASSERT_TRUE(waitUntil([&] { return !found.empty(); }));
    // The first announcement may come before all work is done; draining the pool and the queue
    // gives a wrong second one the chance to show up.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    EXPECT_EQ(found.size(), 1u);
    const auto all = store.all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_FALSE(PendingCrashSource::afterCleanQuit(readFile(all[0].file)));
    // Neither is read again.
    EXPECT_TRUE(waitUntil([&] { return QDir(pending).entryList({"*.crash"}, QDir::Files).isEmpty(); }));
}

// Whatever sits at a record's name in the pending folder, the start goes on at once, and only the catcher's own
// regular files become crashes: a link's target (symbolic or hard) is never read, a FIFO never waited on.
TEST(PendingCrashSource, LinksAndFifosNeitherHoldUpTheStartNorGetIn) {
    QTemporaryDir dir;
    const QString reports = dir.filePath("Reports");
    const QString pending = reports + "/pending";
    const QString outside = dir.filePath("outside");
    QDir().mkpath(pending);
    QDir().mkpath(outside);
    // The bytes live until the end of the full expression, so constData() is good for the system
    // call it is passed to and must not be kept.
    const auto name = [](const QString& path) { return QFile::encodeName(path); };
    // This store runs on the real clock, so the record is dated a minute ago to stay clear of the
    // age limit.
    const qint64 crashed = QDateTime::currentSecsSinceEpoch() - 60;
    writeFile(pending + "/1-1.crash", "signal=11\ntime=" + QByteArray::number(crashed) + "\nframes:\nimages:\n");
    ASSERT_EQ(::mkfifo(name(pending + "/2-2.crash").constData(), 0600), 0);
    ASSERT_EQ(::mkfifo(name(outside + "/fifo").constData(), 0600), 0);
    // Following this link would open a FIFO that has no writer, and a plain open for reading would
    // then block.
    ASSERT_EQ(::symlink(name(outside + "/fifo").constData(), name(pending + "/3-3.crash").constData()), 0);
    // Begins like a real record, so following the link would show up as a second crash.
    writeFile(outside + "/secret", "signal=6\ntoken=hunter2\n");
    ASSERT_EQ(::symlink(name(outside + "/secret").constData(), name(pending + "/4-4.crash").constData()), 0);
    writeFile(outside + "/notes", "signal=6\nnotes=mine\n");
    // A hard link is a regular file in its own right, so its type does not give it away; its link
    // count of 2 does.
    ASSERT_EQ(::link(name(outside + "/notes").constData(), name(pending + "/6-6.crash").constData()), 0);
    // Giving a file to another user takes root, so this case is laid out only then.
    const bool root = ::geteuid() == 0;
    if (root) {
        writeFile(pending + "/5-5.crash", "signal=4\nwritten=by someone else\n");
        ASSERT_EQ(::chown(name(pending + "/5-5.crash").constData(), 65534, 65534), 0);
    }

    PendingCrashSource source(pending);
    CrashStore store(reports, source);
    std::vector<QDateTime> found;
    // Set up before the start and asked after it: finish() returning true means that the start got
    // stuck on one of these FIFOs.
    FifoGuard guard({pending + "/2-2.crash", outside + "/fifo"});
    store.start([&](QDateTime date) { found.push_back(date); });
    EXPECT_FALSE(guard.finish()) << "the start waited on a FIFO";

    ASSERT_TRUE(waitUntil([&] { return !found.empty(); }));
    const auto all = store.all();
    ASSERT_EQ(all.size(), 1u);
    const QByteArray stored = readFile(all[0].file);
    // 11 comes from the genuine record. A 6 would mean that a link's target got in, and a 4 the
    // file of the other user.
    EXPECT_EQ(QJsonDocument::fromJson(stored).object().value("signal").toInt(), 11);
    EXPECT_EQ(found, std::vector<QDateTime>{QDateTime::fromSecsSinceEpoch(crashed, Qt::UTC)});

    // The record is handed over; the links (symbolic and hard) and FIFO at record names are gone, what they
    // named is untouched.
    QStringList left = QDir(pending).entryList(QDir::Files | QDir::System);
    // The other user's file is skipped but not deleted. QDir::System makes the listing include
    // FIFOs and dangling links, so an empty list means that nothing was left behind.
    EXPECT_EQ(left, root ? QStringList{"5-5.crash"} : QStringList{});
    EXPECT_EQ(readFile(outside + "/secret"), "signal=6\ntoken=hunter2\n");
    EXPECT_EQ(readFile(outside + "/notes"), "signal=6\nnotes=mine\n");
    struct stat fifo {};
    // lstat looks at the entry without opening it, so it cannot block on the FIFO.
    EXPECT_EQ(::lstat(name(outside + "/fifo").constData(), &fifo), 0);
    EXPECT_TRUE(S_ISFIFO(fifo.st_mode));
}
