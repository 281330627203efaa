// libFuzzer target: the device selection dialog's detection pass against a fake device library
// whose every answer comes from the fuzzer input. Traps on a row that is missing, malformed, not
// clean text or not what the answer should give, and on a wrong Compatible entry; ASan and UBSan
// catch reads past the name buffer.
//
// Input, read front to back (missing bytes read as 0, integers little-endian):
//   u32 presence mask; then for each index whose mask bit is set, in ascending order:
//   u8 flags   bit 0: the query fails, a u32 status follows (0 is taken as 1)
//              bit 1: a u32 product id follows (otherwise 0x8068)
//              bits 2-4: name size returned: 0 bytes written, 1 zero, 2 256, 3 257,
//                        4 0xFFFFFFFF, 5 a u32 that follows, 6 bytes written + 1, 7 a u8 that
//                        follows
//   u16        bytes the library writes into the name buffer, modulo 257, then those bytes.
// A failing query writes its product id and bytes too: a real library may leave rubbish behind.
#include "DetectUnit.h"
#include "PELDAQ.h"

#include <QApplication>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QStringDecoder>
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t Dac = 0x8068;
constexpr uint32_t Capacity = 256; // the name buffer's size the library is told

struct TAnswer {
    uint32_t Status = 0;
    uint32_t ProductId = Dac;
    uint32_t ReturnedSize = 0;
    std::vector<char> Written;
};

uint32_t Mask = 0;
std::array<TAnswer, 32> Answers;
std::array<int, 32> Queries{};
int MaskCalls = 0;

void Fail(const char *what, int index) {
    std::fprintf(stderr, "detect fuzz: %s (index %d)\n", what, index);
    std::abort();
}

class TReader {
public:
    TReader(const uint8_t *data, size_t size) : Data(data), Size(size) {}
    uint32_t U8() { return Take(1); }
    uint32_t U16() { return Take(2); }
    uint32_t U32() { return Take(4); }
    std::vector<char> Bytes(size_t n) {
        n = std::min(n, Size - Pos);
        std::vector<char> bytes(Data + Pos, Data + Pos + n);
        Pos += n;
        return bytes;
    }

private:
    uint32_t Take(int n) {
        uint32_t value = 0;
        for (int i = 0; i < n && Pos < Size; ++i)
            value |= uint32_t{Data[Pos++]} << (8 * i);
        return value;
    }
    const uint8_t *Data;
    size_t Size;
    size_t Pos = 0;
};

void Parse(const uint8_t *data, size_t size) {
    TReader in(data, size);
    Mask = in.U32();
    for (uint32_t i = 0; i < 32; ++i) {
        TAnswer &a = Answers[i];
        a = TAnswer{};
        if (!(Mask & (1u << i)))
            continue;
        uint32_t flags = in.U8();
        if (flags & 1) {
            a.Status = in.U32();
            if (a.Status == 0)
                a.Status = 1;
        }
        if (flags & 2)
            a.ProductId = in.U32();
        uint32_t sizeMode = (flags >> 2) & 7;
        uint32_t explicitSize = sizeMode == 5 ? in.U32() : sizeMode == 7 ? in.U8() : 0;
        a.Written = in.Bytes(in.U16() % (Capacity + 1));
        auto written = static_cast<uint32_t>(a.Written.size());
        const uint32_t sizes[8] = {written,      0,           256, 257, 0xFFFFFFFF, explicitSize,
                                   written + 1u, explicitSize};
        a.ReturnedSize = sizes[sizeMode];
    }
}

uint32_t PELDAQ_CALL FakeGetDevices() {
    ++MaskCalls;
    return Mask;
}

// Checks how it is called, then writes at most the capacity it is told, terminated or not.
uint32_t PELDAQ_CALL FakeQueryDeviceInfo(uint32_t index, uint32_t *productId, uint32_t *nameSize,
                                         char *name, uint32_t *reserved1, uint32_t *reserved2) {
    if (index >= 32 || !(Mask & (1u << index)))
        Fail("query for an index the mask does not report", static_cast<int>(index));
    if (++Queries[index] != 1)
        Fail("index queried twice in one pass", static_cast<int>(index));
    if (!productId || !nameSize || !name || reserved1 || reserved2)
        Fail("query arguments", static_cast<int>(index));
    if (*nameSize != Capacity)
        Fail("name size on entry is not the buffer's capacity", static_cast<int>(index));
    const TAnswer &a = Answers[index];
    *productId = a.ProductId;
    if (!a.Written.empty())
        std::memcpy(name, a.Written.data(), std::min<size_t>(a.Written.size(), *nameSize));
    *nameSize = a.ReturnedSize;
    return a.Status;
}

// The name a row should show, decoded by ICU's Windows-1252 table rather than the dialog's own,
// with every control character (including the code page's unassigned bytes, which ICU maps to C1
// controls) shown as U+FFFD.
QString ExpectedName(const TAnswer &a) {
    size_t length = std::find(a.Written.begin(), a.Written.end(), '\0') - a.Written.begin();
    length = std::min<size_t>({length, Capacity, a.ReturnedSize});
    static QStringDecoder decode("windows-1252");
    decode.resetState();
    QString text = decode(QByteArrayView(a.Written.data(), static_cast<qsizetype>(length)));
    if (decode.hasError() || text.size() != static_cast<qsizetype>(length))
        Fail("reference decoder", -1);
    for (QChar &c : text)
        if (c.category() == QChar::Other_Control)
            c = QChar::ReplacementCharacter;
    return text;
}

void CheckText(const QString &row, int index) {
    if (!row.isValidUtf16())
        Fail("row is not valid UTF-16", index);
    for (QChar c : row)
        if (c.isSurrogate() || c.isNull() || c.category() == QChar::Other_Control ||
            c.category() == QChar::Other_NotAssigned)
            Fail("row holds a control, surrogate or unassigned character", index);
}

TDetectForm *Form = nullptr;
QStringList PreviousRows; // of the previous pass

} // namespace

// The offscreen platform's font lookup leaves fontconfig's own allocations behind at exit, as in
// CI's suppression file; named here too so that a run by hand needs no LSAN_OPTIONS.
extern "C" const char *__lsan_default_suppressions() {
    return "leak:libfontconfig\n";
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication keeps a reference to argc; libFuzzer's own flags are none of its business.
    static int argc = 1;
    static char name[] = "detect_fuzz";
    static char *argv[] = {name, nullptr};
    // Left alive to the end of the process, like the dialog: no teardown order to get wrong.
    new QApplication(argc, argv);
    if (!QStringDecoder("windows-1252").isValid())
        Fail("no Windows-1252 decoder (Qt built without ICU?)", -1);

    UnloadedPELDAQ(PELDAQ);
    PELDAQ.GetDevices = FakeGetDevices;
    PELDAQ.QueryDeviceInfo = FakeQueryDeviceInfo;
    DefaultBeep = [] {};
    // One dialog for the whole run: a pass rebuilds every row.
    Form = new TDetectForm;
    for (int i = 0; i < Form->DeviceList->count(); ++i)
        PreviousRows << Form->DeviceList->item(i)->text();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Parse(data, size);
    Queries.fill(0);
    MaskCalls = 0;
    Compatible.fill(true);
    Form->DetectButtonClick();

    if (MaskCalls != 1)
        Fail("presence mask not asked exactly once", -1);
    if (Form->DeviceList->count() != 32)
        Fail("the list does not have 32 rows", Form->DeviceList->count());
    bool anyCompatible = false;
    QStringList rows;
    for (int i = 0; i < 32; ++i) {
        const auto slot = static_cast<size_t>(i);
        const TAnswer &a = Answers[slot];
        const bool present = Mask & (1u << i);
        const QString row = Form->DeviceList->item(i)->text();
        rows << row;
        const QString prefix = QString::number(i) + ": ";
        if (!row.startsWith(prefix))
            Fail("row does not start with its index", i);
        CheckText(row, i);
        if (Queries[slot] != (present ? 1 : 0))
            Fail("a present index was not queried", i);

        const bool compatible = present && a.Status == 0 && a.ProductId == Dac;
        if (Compatible[slot] != compatible)
            Fail("Compatible disagrees with the query's answer", i);
        anyCompatible = anyCompatible || compatible;

        if (!present) {
            if (row != prefix + "<no device at this index>")
                Fail("absent device's row", i);
        } else if (a.Status != 0) {
            // Whatever a failed query left in the buffer, the row stays a bounded line of text.
            if (row.size() > prefix.size() + qsizetype{Capacity} + 32)
                Fail("failed query's row is too long", i);
        } else {
            QString expected = prefix + ExpectedName(a);
            if (!compatible)
                expected += " <not for this sample>";
            if (row != expected)
                Fail("row is not the name as returned", i);
        }
    }
    // One dialog sees every input, so two inputs in a row that give the same rows have it say
    // that it looked again, above the detection's text.
    QString status = Form->StatusMemo->toPlainText();
    const bool same = rows == PreviousRows;
    PreviousRows = rows;
    if (status.startsWith("Looked again at ") != same)
        Fail("the note that the same devices were found again is wrong", -1);
    if (same)
        status = status.section('\n', 1);
    if (status.startsWith("Select the device") != anyCompatible)
        Fail("status text disagrees with the rows", -1);
    return 0;
}
