/*
 * Decides which devices a run uses and words the device list and the refusals. ChooseDevices scans
 * once and works from that scan in one of three ways: every device choosable by index, the only
 * device present, or the indices given. Each refusal ends with the list made from the same scan,
 * so that the user sees what could be chosen instead.
 */
#include "SoakDevices.h"

#include "PELDAQ.h"
#include "SoakOutput.h"
#include "SoakText.h"

#include <bit>

const char *KindName(TStreamKind kind) {
    switch (kind) {
    case skDAC:
        return "DAC";
    case skDIO:
        return "DIO";
    case skNone:
        break;
    }
    return "none";
}

// At least four upper-case hex digits: 58 gives "0x003A".
std::string ProductText(uint32_t productId) {
    return Format("0x%04X", productId);
}

namespace {

// Asked only about devices that are present and answered. The index rule comes first, so "if
// alone" is left for products that pass only the weaker rule.
std::string CanBeDriven(const TFoundDevice &d) {
    if (ChoosableByIndex(d))
        return "yes, DAC";
    if (DrivableAsOnly(d.ProductId))
        return std::string("if alone, ") + KindName(KindOfProduct(d.ProductId));
    return "no";
}

} // namespace

std::string DeviceListText(const TDeviceScan &devices, bool all) {
    std::string text = "Index  Product     Can be driven  Name\n";
    // Counts silent devices as well, so the closing line appears only when nothing at all is
    // present.
    size_t shown = 0;
    for (const TFoundDevice &d : devices) {
        if (!d.Present) {
            if (all)
                text +=
                    Format("%5u  -           -              <no device at this index>\n", d.Index);
            continue;
        }
        ++shown;
        if (d.Status != 0)
            text += Format("%5u  -           no             <device did not answer: status %u>\n",
                           d.Index, d.Status);
        else
            text += Format("%5u  %-10s  %-13s  %s\n", d.Index, ProductText(d.ProductId).c_str(),
                           CanBeDriven(d).c_str(), d.Name.c_str());
    }
    if (!all && shown == 0)
        text += "(no device is present)\n";
    return text;
}

std::string LibraryMissingText() {
    std::string reason = PELDAQLoadError();
    // Adds the library's name only when the loader's own text lacks it, so that it is not told
    // twice.
    if (reason.find(PELDAQLibraryName) == std::string::npos)
        reason = std::string("the device library ") + PELDAQLibraryName + " is not loaded (" +
                 reason + ")";
    return "no device can be used: " + reason;
}

// Entries are appended and chosen is not cleared, so it must come in empty: the --device all
// branch takes an empty vector to mean that nothing was found. After false it may hold the indices
// accepted before the refused one.
bool ChooseDevices(const TOptions &o, std::vector<TChosenDevice> &chosen) {
    const TDeviceScan devices = ScanDevices();
    const std::string list = DeviceListText(devices, false);
    if (o.AllDevices) {
        // Unsuitable devices are passed over silently here, while an index given by name is
        // refused with a reason.
        for (const TFoundDevice &d : devices)
            if (ChoosableByIndex(d))
                chosen.push_back({d.Index, d.ProductId, d.Name, KindOfProduct(d.ProductId)});
        if (chosen.empty()) {
            Out.Message("--device all: no device present can be chosen by its index (product " +
                        ProductText(ChoosableProduct) + ").\n" + list);
            return false;
        }
        return true;
    }
    if (o.Devices.empty()) {
        uint32_t productId = 0;
        const uint32_t status = QueryOnlyDevice(productId);
        const uint32_t mask = PELDAQ.GetDevices();
        // Exactly one bit must be set, and its position is the device's index: mask 4 (binary 100)
        // has one bit and two trailing zeros, so devices[2] is taken.
        if (status == 0 && std::popcount(mask) == 1) {
            const TFoundDevice &only = devices[static_cast<size_t>(std::countr_zero(mask))];
            chosen.push_back({only.Index, productId, only.Name, KindOfProduct(productId)});
            return true;
        }
        // Several devices are reported before the status is looked at, as the user can solve that
        // case by choosing.
        const std::string why =
            std::popcount(mask) > 1
                ? "more than one device is present; choose with --device N or --device all"
                : (status == 66 ? "the only device present (product " + ProductText(productId) +
                                      ") is not one this program can drive"
                                : "no device is present");
        Out.Message("no usable device: " + why + ".\n" + list);
        return false;
    }
    for (uint32_t index : o.Devices) {
        const TFoundDevice &d = devices[index];
        std::string why;
        // The order matters: the product is judged only once the device is known to be present and
        // to answer. A product that can be driven alone is told apart before the general refusal,
        // which would wrongly call it undrivable.
        if (!d.Present)
            why = "there is no device at this index";
        else if (d.Status != 0)
            why = Format("it did not answer (status %u)", d.Status);
        else if (DrivableAsOnly(d.ProductId) && d.ProductId != ChoosableProduct)
            why = "its product " + ProductText(d.ProductId) +
                  " is driven only when it is the only device present (a device chosen by its "
                  "index must be " +
                  ProductText(ChoosableProduct) + ")";
        else if (!ChoosableByIndex(d))
            why = "its product " + ProductText(d.ProductId) + " is not one this program can drive";
        if (!why.empty()) {
            // One bad index refuses the whole choice; the run does not go on with the others.
            Out.Message(Format("--device %u: ", index) + why + ".\n" + list);
            return false;
        }
        chosen.push_back({d.Index, d.ProductId, d.Name, KindOfProduct(d.ProductId)});
    }
    return true;
}
