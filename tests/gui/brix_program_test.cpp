// The brix program itself, offscreen, on a configuration with an I2C slot and no pcscd:
// it starts, identifies the slot, shows its frame, and ends in order on a stop signal.
#include <signal.h>

#include <QImage>
#include <QtTest>

#include "tests/support/process.h"

class BrixProgramTest : public QObject {
    Q_OBJECT
private slots:
    void starts_and_stops_data();
    void starts_and_stops();
    void refuses_a_too_long_prefix();
};

void BrixProgramTest::starts_and_stops_data() {
    QTest::addColumn<int>("sig");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

void BrixProgramTest::starts_and_stops() {
    QFETCH(int, sig);
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir("cfg"));
    QFile config(dir.filePath("cfg/config.txt"));
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write("is_external_grid no\ni2c_max_devices 1\ni2c_first_adr 5\nenable_plix no\nenable_tls_se no\n");
    config.close();
    const QString shot = dir.filePath("frame.png");
    brix::test::Process brix({BRIX_PROGRAM, "cfg/"}, dir.path().toStdString(),
                             {brix::test::kNoPcscd, "QT_QPA_PLATFORM=offscreen",
                              "BRIX_SCREENSHOT=" + shot.toStdString(), "BRIX_SCREENSHOT_DELAY=0"});
    // The picture is taken only after every step ran, identification included.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(shot), 15000);
    QTest::qWait(200);
    QImage frame(shot);
    QVERIFY(!frame.isNull());
    QVERIFY(frame.width() >= 400 && frame.height() >= 300);
    QVERIFY(brix.running());
    brix.signal(sig);
    QVERIFY2(brix.wait_for("Open_Sessions = 0\n", 10000), brix.output().c_str());
    QCOMPARE(brix.wait_exit(10000), 0);
}

void BrixProgramTest::refuses_a_too_long_prefix() {
    brix::test::Process brix({BRIX_PROGRAM, std::string(200, 'd') + "/"}, "",
                             {brix::test::kNoPcscd, "QT_QPA_PLATFORM=offscreen"});
    QCOMPARE(brix.wait_exit(10000), 1);
    QVERIFY(brix.output().find("** Configuration directory longer than 127 characters") != std::string::npos);
}

QTEST_GUILESS_MAIN(BrixProgramTest)
#include "brix_program_test.moc"
