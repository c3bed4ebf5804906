// The console line store and the logo file check: plain code under the widgets, tested
// as tables of cases.
#include <QImage>
#include <QtTest>
#include <cstring>

#include "gui/bmp_check.h"
#include "gui/line_store.h"

using brix::BmpLogo;
using brix::ConsoleLines;

namespace {

// Tests two units that need no window. The line store is fed with prints, and its finished lines,
// waiting text and view changes are compared; the logo check gets BMP images that make_bmp()
// builds in memory, some of them damaged afterwards. The slots ending in _data fill tables whose
// rows the slot of the same base name fetches one at a time, so a new case is usually a new row.
// Cases that need several steps or a real file have slots of their own.
QStringList to_list(const std::vector<std::string>& lines) {
    QStringList out;
    for (const std::string& l : lines) out << QString::fromStdString(l);
    return out;
}

// A BMP file image: a header of `header` bytes (12 = core), a colour table, pixels.
struct BmpSpec {
    uint32_t header = 40;
    int32_t width = 3;
    // A negative height means a top-down image; the sign goes into the header, and the row count
    // uses the absolute value.
    int32_t height = 2;
    uint16_t bits = 24;
    uint32_t colours = 0;  // used-colours field (newer headers)
    // Kept apart from colours, so that a case can call for a palette that the file does not hold.
    uint32_t table = 0;    // colour table entries written
    uint32_t compression = 0;
};

// Low byte first, and higher bits are dropped: 0x1234 becomes 34 12.
void put16(QByteArray& b, int at, uint32_t v) {
    b[at] = char(v & 0xFF);
    b[at + 1] = char((v >> 8) & 0xFF);
}
void put32(QByteArray& b, int at, uint32_t v) {
    put16(b, at, v & 0xFFFF);
    put16(b, at + 2, v >> 16);
}

// Sizes and offsets follow from the spec, so the result is consistent until a case damages it. The
// default spec gives rows of 12 bytes, pixels at 14 + 40 = 54 and a file of 54 + 2 * 12 = 78
// bytes.
QByteArray make_bmp(const BmpSpec& s) {
    // Colour entries have three bytes after a core header and four after the newer ones.
    const int entry = s.header == 12 ? 3 : 4;
    // Rows are padded to a multiple of four bytes: 3 pixels of 24 bits are 72 bits or 9 bytes, and
    // (72 + 31) / 32 * 4 gives 12.
    const int stride = (s.width * s.bits + 31) / 32 * 4;
    // The most negative height cannot be negated in an int, so that case is patched into finished
    // bytes instead of going through a spec.
    const int rows = s.height < 0 ? -s.height : s.height;
    const int offset = 14 + int(s.header) + int(s.table) * entry;
    const int size = offset + stride * rows;
    QByteArray b(size, '\0');
    b[0] = 'B';
    b[1] = 'M';
    put32(b, 2, uint32_t(size));
    put32(b, 10, uint32_t(offset));
    put32(b, 14, s.header);
    // The core header holds width and height in 16 bits and has no compression or colour count
    // field.
    if (s.header == 12) {
        put16(b, 18, uint32_t(s.width));
        put16(b, 20, uint32_t(s.height));
        put16(b, 22, 1);
        put16(b, 24, s.bits);
    } else {
        put32(b, 18, uint32_t(s.width));
        put32(b, 22, uint32_t(s.height));
        put16(b, 26, 1);
        put16(b, 28, s.bits);
        // A field is written only if the header reaches over it: bytes 30 to 33 need 20 header
        // bytes (14 + 20 = 34), and bytes 46 to 49 need 36. Otherwise the write would land in the
        // table or the pixels.
        if (s.header >= 20) put32(b, 30, s.compression);
        if (s.header >= 36) put32(b, 46, s.colours);
    }
    for (uint32_t i = 0; i < s.table; ++i) {
        for (int c = 0; c < entry; ++c) b[14 + int(s.header) + int(i) * entry + c] = char(i * 40 + c);
    }
    for (int i = offset; i < size; ++i) b[i] = char(i * 7);
    return b;
}

}  // namespace

class ConsoleLinesTest : public QObject {
    Q_OBJECT
private slots:
    void store_data();
    void store();
    void cut_to_last_300();
    void reopen_clears();
    void bmp_data();
    void bmp();
    void bmp_reads_whole_file();
};

// Each string in prints is one append() call, shown lists the finished lines, and waiting is the
// text still without a line end.
void ConsoleLinesTest::store_data() {
    QTest::addColumn<int>("line_size");
    QTest::addColumn<QStringList>("prints");
    QTest::addColumn<QStringList>("shown");
    QTest::addColumn<QString>("waiting");

    const QString c300(300, 'x');
    QTest::newRow("300 characters fill two lines of 140, 20 wait")
        << 140 << QStringList{c300} << QStringList{QString(140, 'x'), QString(140, 'x')} << QString(20, 'x');
    QTest::newRow("CR LF ends a line, the CR is not shown")
        << 140 << QStringList{"abc\r\n"} << QStringList{"abc"} << "";
    // The store has to remember the CR between calls, as only the next print tells whether a LF
    // follows.
    QTest::newRow("CR and LF in separate prints")
        << 140 << QStringList{"abc\r", "\ndef\n"} << QStringList{"abc", "def"} << "";
    QTest::newRow("a CR not before a LF stays") << 140 << QStringList{"a\rb\n"} << QStringList{"a\rb"} << "";
    QTest::newRow("no line feed: nothing shown yet") << 140 << QStringList{"abc", "def"} << QStringList{} << "abcdef";
    QTest::newRow("a later print ends the partial line")
        << 140 << QStringList{"abc", "def\nxy"} << QStringList{"abcdef"} << "xy";
    QTest::newRow("exactly line size then LF: one line, no empty one")
        << 5 << QStringList{"abcde\n"} << QStringList{"abcde"} << "";
    QTest::newRow("exactly line size then CR LF") << 5 << QStringList{"abcde\r\n"} << QStringList{"abcde"} << "";
    // A full line is not closed until the next character arrives: a LF merely ends it, while the f
    // here pushes it out and starts a new one.
    QTest::newRow("partial at line size, the next print breaks it")
        << 5 << QStringList{"abcde", "f\n"} << QStringList{"abcde", "f"} << "";
    QTest::newRow("over-long line broken in pieces")
        << 4 << QStringList{"abcdefghij\n"} << QStringList{"abcd", "efgh", "ij"} << "";
    // Three line ends are in this print, LF, CR LF and LF, hence three empty lines.
    QTest::newRow("empty lines kept") << 140 << QStringList{"\n\r\n\n"} << QStringList{"", "", ""} << "";
    QTest::newRow("line size 0 is clamped to 1") << 0 << QStringList{"abc\n"} << QStringList{"a", "b", "c"} << "";
    QTest::newRow("line size -5 is clamped to 1") << -5 << QStringList{"ab"} << QStringList{"a"} << "b";
    QTest::newRow("line size 500 is clamped to 140")
        << 500 << QStringList{QString(150, 'y')} << QStringList{QString(140, 'y')} << QString(10, 'y');
}

void ConsoleLinesTest::store() {
    QFETCH(int, line_size);
    QFETCH(QStringList, prints);
    QFETCH(QStringList, shown);
    QFETCH(QString, waiting);
    ConsoleLines store(line_size);
    std::string view;
    for (const QString& p : prints) {
        // Latin-1 gives one byte per character, so line sizes count the same on both sides.
        QByteArray b = p.toLatin1();
        store.append(b.constData(), size_t(b.size()));
        ConsoleLines::ViewChange c = store.take_change();
        // These cases stay far below the line count that causes a cut, so each change must be an
        // addition to the view.
        QVERIFY(!c.replace);
        view += c.text;
    }
    QCOMPARE(to_list(store.lines()), shown);
    QCOMPARE(QString::fromStdString(store.partial()), waiting);
    // The view shows exactly the completed lines, one per view line.
    QCOMPARE(QString::fromStdString(view), QString::fromStdString(store.view_text()));
    // Waiting text alone is no change: the last take_change() has used up everything, even in rows
    // that end with a partial line.
    QCOMPARE(store.has_change(), false);
}

void ConsoleLinesTest::cut_to_last_300() {
    ConsoleLines store(140);
    std::string view;
    for (int i = 0; i < 599; ++i) {
        char line[32];
        int n = std::snprintf(line, sizeof line, "line %d\n", i);
        store.append(line, size_t(n));
    }
    // Taking the change here separates the first 599 lines from the cut, so the next change shows
    // the cut alone.
    ConsoleLines::ViewChange c = store.take_change();
    QVERIFY(!c.replace);
    QCOMPARE(int(store.lines().size()), 599);
    // The 600th line, with more text in the same print, drops the oldest 300 at once.
    const char last[] = "line 599\nline 600\npart";
    store.append(last, sizeof last - 1);
    c = store.take_change();
    QVERIFY(c.replace);
    QCOMPARE(int(store.lines().size()), 301);
    QCOMPARE(QString::fromStdString(store.lines().front()), QString("line 300"));
    QCOMPARE(QString::fromStdString(store.lines().back()), QString("line 600"));
    // A replacing change carries the whole view text, not just the new lines.
    QCOMPARE(c.text, store.view_text());
    QCOMPARE(QString::fromStdString(store.partial()), QString("part"));
    // The following lines are appended again.
    store.append("\n", 1);
    c = store.take_change();
    QVERIFY(!c.replace);
    QCOMPARE(QString::fromStdString(c.text), QString("part\n"));
}

void ConsoleLinesTest::reopen_clears() {
    ConsoleLines store(140);
    // The length 12 covers two lines of two bytes, the seven letters and the CR.
    store.append("a\nb\npartial\r", 12);
    store.clear();
    QVERIFY(store.lines().empty());
    QVERIFY(store.partial().empty());
    // The change not yet taken is forgotten too, so old text cannot reach the view after a clear.
    QVERIFY(!store.has_change());
    // The CR of the forgotten partial line must not eat into the new text.
    store.append("\n", 1);
    QCOMPARE(to_list(store.lines()), QStringList{""});
}

void ConsoleLinesTest::bmp_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("valid");
    // Each row states only how it differs from the default spec, which is valid by itself.
    auto spec = [](auto change) {
        BmpSpec s;
        change(s);
        return make_bmp(s);
    };
    QTest::newRow("24-bit, 40-byte header") << spec([](BmpSpec&) {}) << true;
    QTest::newRow("24-bit top-down") << spec([](BmpSpec& s) { s.height = -2; }) << true;
    // With the used-colours field at 0 the palette has the full 2^8 = 256 entries.
    QTest::newRow("8-bit with full palette") << spec([](BmpSpec& s) {
        s.bits = 8;
        s.table = 256;
    }) << true;
    QTest::newRow("8-bit with 4 used colours") << spec([](BmpSpec& s) {
        s.bits = 8;
        s.colours = 4;
        s.table = 4;
    }) << true;
    QTest::newRow("1-bit, core header") << spec([](BmpSpec& s) {
        s.header = 12;
        s.bits = 1;
        s.table = 2;
    }) << true;
    QTest::newRow("4-bit, core header") << spec([](BmpSpec& s) {
        s.header = 12;
        s.bits = 4;
        s.table = 16;
    }) << true;
    QTest::newRow("32-bit, 108-byte header, no palette") << spec([](BmpSpec& s) {
        s.header = 108;
        s.bits = 32;
    }) << true;
    QTest::newRow("16-bit, no palette") << spec([](BmpSpec& s) { s.bits = 16; }) << true;

    // The cases from here on that patch bytes start from a valid image and change one thing, so a
    // rejection points to one rule.
    QByteArray no_bm = make_bmp(BmpSpec{});
    no_bm[0] = 'P';
    QTest::newRow("BM missing") << no_bm << false;
    QTest::newRow("truncated pixel data") << make_bmp(BmpSpec{}).left(60) << false;
    QByteArray short_size = make_bmp(BmpSpec{});
    // 26 is the 14-byte file header plus the 12-byte core header, and 25 is one less.
    put32(short_size, 2, 25);
    QTest::newRow("file size field below 26") << short_size << false;
    QByteArray big_size = make_bmp(BmpSpec{});
    put32(big_size, 2, uint32_t(big_size.size() + 1));
    QTest::newRow("file size field past the file") << big_size << false;
    QByteArray cut_pixels = make_bmp(BmpSpec{});
    // All 78 bytes are present, but the field says 77 and so shuts out the last pixel byte.
    put32(cut_pixels, 2, uint32_t(cut_pixels.size() - 1));
    QTest::newRow("pixels past the file size field") << cut_pixels << false;
    QTest::newRow("only the file header") << make_bmp(BmpSpec{}).left(14) << false;
    for (uint32_t h : {0u, 11u, 13u, 15u}) {
        QByteArray b = make_bmp(BmpSpec{});
        put32(b, 14, h);
        QTest::newRow(qPrintable(QString("header size %1").arg(h))) << b << false;
    }
    QByteArray huge_header = make_bmp(BmpSpec{});
    put32(huge_header, 14, 0x7FFFFFF0u);
    QTest::newRow("header longer than the file") << huge_header << false;
    // 256 entries of 4 bytes are implied, but the file has only 54 + 2 * 4 = 62 bytes.
    QTest::newRow("palette past the file") << spec([](BmpSpec& s) {
        s.bits = 8;
        s.table = 0;
    }) << false;
    // Four bits allow 16 colours. All 17 entries are really written, so only the count is wrong.
    QTest::newRow("used colours above 2^bits") << spec([](BmpSpec& s) {
        s.bits = 4;
        s.colours = 17;
        s.table = 17;
    }) << false;
    QTest::newRow("bit count 7") << spec([](BmpSpec& s) { s.bits = 7; }) << false;
    QTest::newRow("width 0") << spec([](BmpSpec& s) { s.width = 0; }) << false;
    QTest::newRow("height 0") << spec([](BmpSpec& s) { s.height = 0; }) << false;
    QByteArray tall = make_bmp(BmpSpec{});
    // Times the 12-byte row this is 0x300000000, which wraps to 0 in 32 bits and would then seem
    // to fit.
    put32(tall, 22, 0x40000000u);
    QTest::newRow("height whose pixels overflow the file") << tall << false;
    QByteArray neg_tall = make_bmp(BmpSpec{});
    // This reads as -2^31, which has no positive counterpart in 32 bits.
    put32(neg_tall, 22, 0x80000000u);
    QTest::newRow("most negative height") << neg_tall << false;
    QByteArray offset_in_table = make_bmp([] {
        BmpSpec s;
        s.bits = 8;
        s.table = 256;
        return s;
    }());
    // The table covers bytes 54 to 1077, so an offset of 54 points at its first entry.
    put32(offset_in_table, 10, 14 + 40);
    QTest::newRow("pixel offset inside the colour table") << offset_in_table << false;
    QTest::newRow("run-length compression") << spec([](BmpSpec& s) {
        s.bits = 8;
        s.table = 256;
        s.compression = 1;
    }) << false;
}

void ConsoleLinesTest::bmp() {
    QFETCH(QByteArray, file);
    QFETCH(bool, valid);
    BmpLogo logo;
    int rc = brix::bmp_check(reinterpret_cast<const uint8_t*>(file.constData()), size_t(file.size()), &logo);
    QCOMPARE(rc == 0, valid);
    if (!valid) {
        QVERIFY(rc < 0);
        return;
    }
    // What passes the check is a real image for the decoder.
    QImage image = QImage::fromData(file.left(int(logo.file_size)), "BMP");
    QVERIFY(!image.isNull());
    QCOMPARE(image.width(), logo.width);
    // QImage gives a positive height for the top-down row as well, so logo.height must come
    // without the sign.
    QCOMPARE(image.height(), logo.height);
}

void ConsoleLinesTest::bmp_reads_whole_file() {
    // Bigger than one read piece: the check must see the whole file.
    BmpSpec s;
    s.width = 200;
    s.height = 100;
    QByteArray b = make_bmp(s);
    // Rows of 600 bytes times 100, plus 54, make 60054 bytes.
    QVERIFY(b.size() > 32768);
    QTemporaryFile f;
    QVERIFY(f.open());
    f.write(b);
    // The file is read back by name while still open here, so buffered bytes must be written out
    // first.
    f.flush();
    std::vector<uint8_t> data;
    QCOMPARE(brix::bmp_read_file(qPrintable(f.fileName()), &data), 0);
    QCOMPARE(int(data.size()), b.size());
    QVERIFY(std::memcmp(data.data(), b.constData(), data.size()) == 0);
    BmpLogo logo;
    QCOMPARE(brix::bmp_check(data.data(), data.size(), &logo), 0);
    QCOMPARE(brix::bmp_read_file("/nonexistent/smartlogo.bmp", &data), -1);
}

QTEST_GUILESS_MAIN(ConsoleLinesTest)
#include "console_lines_test.moc"
