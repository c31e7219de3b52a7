/*
 * Turns one controller snapshot into the console's line pieces: Of copies the snapshot and the
 * repaint count, and Compose fills the label, percentage, bar value, status and completion texts
 * from the state. Progress values are hundredths of a percent throughout.
 */
#include "ui/console/ConsoleView.h"

#include "app/ControllerState.h"
#include "ui/console/ConsoleTexts.h"

#include <cstdio>

namespace {

using S = ControllerState;

} // namespace

// p is in hundredths of a percent, so 1234 gives "12.34%".
std::string ConsoleView::FormatPercent(unsigned p) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%3.2f%%", p / 100.0);
    return buf;
}

ConsoleView ConsoleView::Of(const ControllerView& snapshot, unsigned repaints) {
    ConsoleView view;
    view.shown = snapshot;
    view.repairRepaints = repaints;
    view.Compose();
    return view;
}

void ConsoleView::Compose() {
    const ControllerView& v = shown;
    switch (v.state) {
    case S::kMd5Checking:
    case S::kCheckFinished:
        label = texts::kCliCheckLabel;
        percentText = FormatPercent(v.checkProgress);
        barProgress = v.checkProgress;
        break;
    case S::kCheckRecover:
        label = texts::kCliRepairLabel;
        percentText = v.repairProgress == 0 ? texts::kCliPreparingPercent : FormatPercent(v.repairProgress);
        barProgress = v.repairProgress;
        break;
    default:
        label = texts::kCliProgressLabel;
        percentText = FormatPercent(v.downloadProgress);
        barProgress = v.downloadProgress;
        break;
    }
    // The bar never passes 10000, a full bar, even when a progress value runs over.
    if (barProgress > 10000)
        barProgress = 10000;

    switch (v.state) {
    case S::kMd5Checking:
        statusText = texts::kCliVerifying;
        break;
    case S::kCheckRecover:
        // Once repair has begun, the status alternates by repaint count: counts 0 to 3 of every 12
        // show the repairing text, 4 to 11 show the repair speed, and then the cycle repeats.
        if (v.repairProgress == 0)
            statusText = texts::kCliRepairPreparing;
        else
            statusText = repairRepaints % 12 < 4 ? texts::kCliRepairing : v.repairSpeedText;
        break;
    default:
        statusText = v.speedText;
        // While peers take part, how many: the package comes from them as well as servers.
        if (v.connectedPeers > 0) {
            char peers[64];
            std::snprintf(peers, sizeof peers, texts::kCliPeers, v.connectedPeers);
            statusText += peers;
        }
        break;
    }

    // Installing counts as downloaded, and any other state clears the line so an earlier
    // completion text is not kept.
    if (v.state == S::kCheckFinished)
        completionText = v.wasRepaired ? texts::kCliRepaired : texts::kCliVerified;
    else if (v.state == S::kFinished || v.state == S::kInstalling)
        completionText = texts::kCliDownloaded;
    else
        completionText.clear();
}
