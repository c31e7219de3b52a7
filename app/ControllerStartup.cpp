/*
 * Runs the controller's start-up once for a front end: it takes the given configuration or the
 * embedded block, may claim the single program instance, registers statistics, loads the
 * configuration and initializes, checks expiry only on a fresh start, and may press the primary
 * button. Start remembers its outcome and returns it on later calls. End reaches the controller
 * and the instance only after a start that found no other instance.
 */
#include "app/ControllerStartup.h"

#include "app/DownloadController.h"
#include "app/EmbeddedConfigBlock.h"
#include "platform/SingleInstance.h"
#include "stats/CDataStatisticsImp.h"

#include <utility>

ControllerStartup::ControllerStartup(DownloadController& controller, Options options)
    : controller_(controller), options_(std::move(options)) {}

ControllerStartup::~ControllerStartup() = default;

ControllerStartup::Outcome ControllerStartup::Start() {
    if (started_)
        return outcome_;
    started_ = true;
    const ControllerConfig config =
        options_.config ? *options_.config
                        : ControllerConfig::FromBlock(embedded::EmbeddedConfigBlock::Program());

    if (options_.singleInstance) {
        instance_ = std::make_unique<platform::SingleInstance>(config.productKey, options_.instanceFolder);
        if (options_.onActivate)
            instance_->SetActivateHandler(options_.onActivate);
        // When another instance holds the key, the handle is dropped, so nothing is left for End
        // to close.
        if (!instance_->Check()) {
            instance_.reset();
            return outcome_ = Outcome::AlreadyRunning;
        }
    }

    // The statistics client must be known before the controller starts the upload.
    RegisterDataStatistics();
    controller_.LoadConfig(config);
    controller_.SetShutdownWhenDone(0);
    initResult_ = controller_.Initialize();
    if (initResult_ < 0)
        return outcome_ = Outcome::Failed;
    // Only a result of 0 (nothing resumed) is checked for expiry; a resumed job (1) skips it.
    if (initResult_ == 0 && CheckExpiry())
        return outcome_ = Outcome::Expired;
    outcome_ = initResult_ > 0 ? Outcome::Resumed : Outcome::Fresh;
    if (options_.beforeStart)
        options_.beforeStart(outcome_);
    if (outcome_ == Outcome::Fresh && options_.pressStart)
        controller_.PrimaryAction();
    return outcome_;
}

bool ControllerStartup::CheckExpiry() {
    return controller_.CheckExpiry(expiryMessage_, expiryUrl_);
}

void ControllerStartup::End() {
    if (!started_ || outcome_ == Outcome::AlreadyRunning)
        return;
    controller_.OnExit();
    if (instance_)
        instance_->Close();
}
