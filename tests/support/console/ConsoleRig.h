// A console scope for the flows' tests: the state, the widgets the flows
// write (built headless on FakeGuiPlatform under one holder widget, no
// windows), the handler record with a recording log, and a private
// XDG_CONFIG_HOME for the login settings, removed afterwards.
//
// One thread: the test's loop thread (the flows are built and used there).
#pragma once

#include "client/console/ConsoleAgentFlows.h"
#include "client/console/ConsoleSessionState.h"
#include "client/console/ConsoleUi.h"
#include "core/gui/itemviews/RyCompleter.h"
#include "core/gui/text/RyCodeEditor.h"
#include "core/gui/widgets/RyCheckBox.h"
#include "core/gui/widgets/RyComboBox.h"
#include "core/gui/widgets/RyLabel.h"
#include "core/gui/widgets/RyLineEdit.h"
#include "core/gui/widgets/RyPushButton.h"
#include "core/gui/widgets/RyStatusLight.h"
#include "core/gui/base/RyWidget.h"
#include "support/gui/FakeGuiPlatform.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace ry::test {

// XDG_CONFIG_HOME pointed at a fresh folder for the rig's life.
class ScopedConfigHome {
public:
    ScopedConfigHome()
    {
        char pattern[] = "/tmp/ry_console_cfg_XXXXXX";
        if (const char* made = ::mkdtemp(pattern))
            path_ = made;
        if (const char* old = std::getenv("XDG_CONFIG_HOME"))
            previous_ = old, had_ = true;
        ::setenv("XDG_CONFIG_HOME", path_.c_str(), 1);
    }
    ~ScopedConfigHome()
    {
        if (had_)
            ::setenv("XDG_CONFIG_HOME", previous_.c_str(), 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::string previous_;
    bool had_ = false;
};

struct ConsoleRig {
    ScopedConfigHome configHome;
    FakeGuiPlatform platform;
    std::unique_ptr<RyWidget> holder = std::make_unique<RyWidget>();
    ConsoleScope scope;
    std::vector<std::string> log;
    std::shared_ptr<ConsoleAgentFlows> flows;

    // `busAddress`: where the connection notice goes (empty: nowhere
    // reachable is asked for; tests that look at it pass their own bus).
    explicit ConsoleRig(std::string busAddress = "unix:path=/nonexistent/ry-console-test-bus",
                        ConsoleCatalogFlow::Views views = {})
    {
        RyWidget* h = holder.get();
        ConsoleUi& ui = scope.ui;
        ui.centralWidget = new RyWidget(h);
        ui.customBaseUrlCheck = new RyCheckBox(h);
        ui.baseUrlEdit = new RyLineEdit(h);
        ui.emailEdit = new RyLineEdit(h);
        ui.emailCompleter = new RyCompleter(h);
        ui.passwordEdit = new RyLineEdit(h);
        ui.signInButton = new RyPushButton(RyString("Sign In"), h);
        ui.signInStatusLabel = new RyLabel(RyString(""), h);
        ui.catalogStatusLabel = new RyLabel(RyString("No VPN catalog loaded"), h);
        ui.selectedVpnTitleLabel = new RyLabel(RyString(""), h);
        ui.selectedVpnDetailLabel = new RyLabel(RyString(""), h);
        ui.vpnUsersStatusLabel = new RyLabel(RyString(""), h);
        ui.filteringActiveCheck = new RyCheckBox(h);
        ui.meshTransportCombo = new RyComboBox(h);
        for (const char* item : {"Auto (UDP preferred)", "UDP only", "WSS only"})
            ui.meshTransportCombo->addItem(RyString(item));
        ui.relayStateLabel = new RyLabel(RyString("UDP relay state: unknown"), h);
        ui.clearLogButton = new RyPushButton(RyString("Clear Log"), h);
        ui.monitorStatusLabel = new RyLabel(RyString(""), h);
        ui.statusLight = new RyStatusLight(h);
        ui.logView = new RyCodeEditor(h);
        scope.state = std::make_shared<ConsoleSessionState>();
        scope.state->windowChoiceSettled = true;
        scope.state->baseUrl = defaultControlServerBaseUrl();
        scope.handlers.appendLogLine = [this](const RyString& line) { log.push_back(line.toStdString()); };
        flows = std::make_shared<ConsoleAgentFlows>(scope, std::move(busAddress), std::move(views));
        flows->installHandlers(flows);
    }
    ~ConsoleRig()
    {
        scope.handlers = ConsoleHandlers{};
        flows.reset();
        holder.reset();
    }

    ConsoleSessionState& state() { return *scope.state; }
    ConsoleUi& ui() { return scope.ui; }
    bool logged(const std::string& line) const { return std::find(log.begin(), log.end(), line) != log.end(); }
};

}  // namespace ry::test
