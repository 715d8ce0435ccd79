/*
 * Runs one administrator command, given as words and options, and turns it into store changes,
 * printed lines and an exit code. run chooses between two paths: a control request goes straight
 * to control_, the rest pass through dispatch_ to their group's method inside one audited
 * transaction. Both paths share a Call, which brings the input and streams in and carries the
 * audit text back out. A group method checks the shape of its words before reading them, works
 * through the store or a helper built for the call, and sets the audit text once its change has
 * succeeded.
 */
#include "server/coord/AdminCommand.h"

#include "server/coord/signer/BundleSigner.h"

#include "core/platform/crypto/SecretProtector.h"
#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonDocument.h"
#include "server/coord/CoordIdentity.h"
#include "server/coord/CoordTokens.h"
#include "server/coord/DeviceRegistry.h"
#include "server/coord/store/AddressAllocator.h"

#include <charconv>
#include <chrono>
#include <istream>
#include <ostream>
#include <set>
#include <sstream>
#include <thread>

// Holds references, so the words, options and streams must outlive it; run keeps it on the stack
// for one command. out and err are the caller's own streams for a control request but string
// buffers for the other groups, so a method must not count on its lines being seen as it writes
// them.
struct AdminCommand::Call {
    const std::vector<std::string>& words;
    const std::map<std::string, std::string>& options;
    std::istream& in;
    std::ostream& out;
    std::ostream& err;
    // Stays empty for the list verbs, for audit and for a command refused before its change was
    // made. On the control path run takes an empty action to mean there is nothing to audit.
    std::string action;  // "user add", for the audit log
    std::string detail;

    // No range check: call shape, or test words.size(), before asking for an index.
    const std::string& word(std::size_t i) const { return words[i]; }
    std::string option(const std::string& name, const std::string& fallback = {}) const
    {
        // The fallback stands in for an absent option only. One given with an empty value returns
        // the empty string, so "--role=" does not become the default role.
        auto found = options.find(name);
        return found == options.end() ? fallback : found->second;
    }
    bool has(const std::string& name) const { return options.count(name) != 0; }

    // The two helpers differ in exit code as well as prefix: kUsage says the command was written
    // wrongly, kFailed that a well-formed one could not be carried out.
    int usageError(const std::string& text)
    {
        err << "usage: " << text << "\n";
        return kUsage;
    }
    int failure(const std::string& text)
    {
        err << "error: " << text << "\n";
        return kFailed;
    }
    // Usage error unless there are exactly `count` words and only `allowed`
    // options.
    bool shape(std::size_t count, const std::set<std::string>& allowed, const char* form, int& code)
    {
        // The count takes in the group and the verb, so "user add <email>" is 3 words. An empty
        // argument still counts as a word, which is why names are tested for emptiness separately.
        if (words.size() != count) {
            code = usageError(form);
            return false;
        }
        // Catches options the command does not know, not ones that are missing: a required option
        // such as --owner needs its own has check afterwards. code is written only on a refusal,
        // so callers read it only when shape returned false.
        for (const auto& [name, value] : options) {
            if (allowed.count(name) == 0) {
                code = usageError(std::string("unknown option --") + name + " for: " + form);
                return false;
            }
        }
        return true;
    }
};

namespace {

// Matches these lower-case spellings exactly; "True" or an empty string is refused. On a refusal
// out keeps its value, so a default set by the caller survives.
bool readBool(const std::string& text, bool& out)
{
    if (text == "true" || text == "1" || text == "yes") {
        out = true;
        return true;
    }
    if (text == "false" || text == "0" || text == "no") {
        out = false;
        return true;
    }
    return false;
}

// A password from one line of standard input, or a generated one.
bool obtainPassword(bool fromStdin, std::istream& in, std::string& password, bool& generated)
{
    // Set before anything can fail. It tells the caller to print the password, since nobody has
    // seen a generated one yet, while one read from input is not echoed.
    generated = !fromStdin;
    if (fromStdin) {
        if (!std::getline(in, password))
            return false;
        // getline removes the line feed but not the carriage return of a CRLF line end: "abc\r"
        // has to become "abc", or the stored password would differ from the one typed. A line
        // holding just the carriage return ends up empty and is refused below.
        if (!password.empty() && password.back() == '\r')
            password.pop_back();
        return !password.empty();
    }
    password = CoordTokens::randomText(18);
    return !password.empty();
}

}  // namespace

AdminCommand::AdminCommand(CoordStore& store, const CoordClock& clock, const CoordConfig& config)
    : store_(store), clock_(clock), config_(config)
{
}

// Written by hand and not derived from the group methods, so a change to a verb or option has to
// be repeated here and in the form string given to shape. Printed when there are no words or the
// group is unknown; a wrong verb within a known group gets that group's short form instead.
const char* AdminCommand::usage()
{
    return "HalvoCoordService admin <command>:\n"
           "  user add <email> [--display_name=...] [--platform_admin] [--password_stdin]\n"
           "  user password|disable|enable <email> [--password_stdin]\n"
           "  user list\n"
           "  workspace add <name> --owner=<email>\n"
           "  workspace list\n"
           "  member add <workspace> <email> --role=owner|admin|member\n"
           "  hotspot add <workspace> <name> [--subnet=...] [--mtu=...] [--gateway=...] [--auto_verify=true|false]\n"
           "  hotspot list <workspace>\n"
           "  hotspot rotate-signer <hotspot>\n"
           "  device list [--workspace=...]\n"
           "  device verify|revoke|unassign <id>\n"
           "  device assign <id> <hotspot> [--enabled=true|false]\n"
           "  device gateway <id> --enabled=true|false [--routes=<JSON array>]\n"
           "  transfer list\n"
           "  transfer approve <id>\n"
           "  token rotate|revoke <device>\n"
           "  audit [--limit=N]\n"
           "  control send <device> vpn-start|vpn-stop|apply-config [--config=<JSON object>]\n";
}

int AdminCommand::run(const std::vector<std::string>& words, const std::map<std::string, std::string>& options,
    std::istream& in, std::ostream& out, std::ostream& err)
{
    // Must come first: front() on an empty vector is undefined behaviour, and dispatch_ reads word
    // 0 without a check.
    if (words.empty()) {
        err << usage();
        return kUsage;
    }
    // A control request waits for the hub's answer, which must not happen
    // inside a transaction: it is queued and audited on its own.
    if (words.front() == "control") {
        // Works on the caller's streams directly, as no commit has to be awaited before its lines
        // may be shown.
        Call call{words, options, in, out, err, {}, {}};
        const int code = control_(call);
        // control_ sets the action as soon as its request is queued. A call refused before that
        // leaves no entry, while one that was queued but got no answer is audited although its
        // code is kFailed.
        if (!call.action.empty()) {
            const CoordResult<> audited = store_.appendAudit({0, clock_.nowMs(), "admin", call.action, call.detail});
            // A lost audit entry outweighs the command's own code: even after the device answered
            // "ok" the caller gets kFailed, with the answer already printed.
            if (!audited.ok())
                return call.failure("audit entry not written: " + audited.message);
        }
        return code;
    }
    // The change and its audit entry are one transaction; the result lines
    // are printed only once it committed.
    std::ostringstream lines;
    // Kept apart from lines because the two have different fates: error text is passed on whatever
    // the outcome, result lines only after success.
    std::ostringstream errors;
    Call call{words, options, in, lines, errors, {}, {}};
    int code = kOk;
    // dispatch_ reports through code, which the transaction knows nothing of, so any code but kOk
    // is turned into a failed result here. Without that, a command that stopped half-way would
    // look like one to commit. The entry is filled in after dispatch_, since the group method
    // supplies its action and detail.
    const CoordResult<> done = store_.runAudited([&](AuditRecord& entry) {
        code = dispatch_(call);
        if (code != kOk)
            return CoordResult<>::failure(CoordCode::Failed, "command failed");
        entry = AuditRecord{0, clock_.nowMs(), "admin", call.action, call.detail};
        return CoordResult<>::success({});
    });
    err << errors.str();
    // Tested before done, because a failed command also makes done fail with the placeholder text
    // "command failed". Returning here keeps that text away from the user, who has already been
    // given the real message, and preserves the difference between kUsage and kFailed.
    if (code != kOk)
        return code;
    // The command itself succeeded but the transaction did not. Its buffered lines are dropped, so
    // no new id or generated password is shown for a change the store reports as failed.
    if (!done.ok()) {
        err << "error: " << done.message << "\n";
        return kFailed;
    }
    out << lines.str();
    return kOk;
}

// Chooses by the first word alone; the method called reads the verb from word 1 and checks the
// rest. Needs at least one word, which run has made sure of.
int AdminCommand::dispatch_(Call& call)
{
    const std::string& group = call.word(0);
    if (group == "user")
        return users_(call);
    if (group == "workspace")
        return workspaces_(call);
    if (group == "member")
        return members_(call);
    if (group == "hotspot")
        return hotspots_(call);
    if (group == "device")
        return devices_(call);
    if (group == "transfer")
        return transfers_(call);
    if (group == "token")
        return tokens_(call);
    if (group == "audit")
        return audit_(call);
    if (group == "control")
        return control_(call);
    call.err << usage();
    return kUsage;
}

int AdminCommand::users_(Call& call)
{
    // A group given without a verb yields an empty string, which matches no branch and so reaches
    // the usage error at the end. The other groups with several verbs do the same.
    const std::string verb = call.words.size() > 1 ? call.word(1) : "";
    int code = kUsage;
    CoordIdentity::Settings identitySettings;
    identitySettings.sessionLifetimeMs = config_.sessionLifetimeMs();
    identitySettings.maxSessionsPerUser = config_.maxSessionsPerUser;
    // Serves add and password, which handle a password; disable, enable and list go to the store
    // directly.
    CoordIdentity identity(store_, clock_, identitySettings);
    if (verb == "add") {
        if (!call.shape(3, {"display_name", "platform_admin", "password_stdin"},
                "user add <email> [--display_name=...] [--platform_admin] [--password_stdin]", code))
            return code;
        bool admin = false;
        // The option's value is read, not just its presence: the options map must hold a word
        // readBool knows, and --platform_admin=false leaves the user an ordinary one.
        if (call.has("platform_admin") && !readBool(call.option("platform_admin"), admin))
            return call.usageError("--platform_admin takes true or false");
        std::string password;
        bool generated = false;
        if (!obtainPassword(call.has("password_stdin"), call.in, password, generated))
            return call.failure("no password on standard input");
        const CoordResult<UserRecord> user = identity.createUser(call.word(2), call.option("display_name"), password, admin);
        if (!user.ok()) {
            // Wiped on this path as well as after success. A new return placed between obtaining
            // the password and the end of the branch needs its own wipe.
            ry::plat::secureWipe(password);
            return call.failure(user.message);
        }
        call.out << "user " << user.value.id << " " << user.value.email << "\n";
        if (generated)
            call.out << "password: " << password << "\n";
        // Has to follow the print above, which still needs the text of a generated password.
        ry::plat::secureWipe(password);
        call.action = "user add";
        call.detail = user.value.id + (admin ? " platform_admin" : "");
        return kOk;
    }
    if (verb == "password") {
        if (!call.shape(3, {"password_stdin"}, "user password <email> [--password_stdin]", code))
            return code;
        std::string password;
        bool generated = false;
        if (!obtainPassword(call.has("password_stdin"), call.in, password, generated))
            return call.failure("no password on standard input");
        // setPassword returns no record, so the user is looked up first to have the id for the
        // output and the audit detail. It also ends the command early for an unknown email.
        const CoordResult<UserRecord> user = store_.findUserByEmail(call.word(2));
        if (!user.ok())
            return call.failure(user.message);
        const CoordResult<> changed = identity.setPassword(call.word(2), password);
        if (!changed.ok()) {
            ry::plat::secureWipe(password);
            return call.failure(changed.message);
        }
        call.out << "password changed " << user.value.id << "\n";
        if (generated)
            call.out << "password: " << password << "\n";
        ry::plat::secureWipe(password);
        call.action = "user password";
        call.detail = user.value.id;
        return kOk;
    }
    if (verb == "disable" || verb == "enable") {
        if (!call.shape(3, {}, "user disable|enable <email>", code))
            return code;
        const CoordResult<UserRecord> user = store_.findUserByEmail(call.word(2));
        if (!user.ok())
            return call.failure(user.message);
        // One branch serves both verbs: the comparison passes true for disable and false for
        // enable. The same test picks the word printed below.
        const CoordResult<> changed = store_.setUserDisabled(user.value.id, verb == "disable", clock_.nowMs());
        if (!changed.ok())
            return call.failure(changed.message);
        call.out << "user " << user.value.id << (verb == "disable" ? " disabled" : " enabled") << "\n";
        call.action = "user " + verb;
        call.detail = user.value.id;
        return kOk;
    }
    if (verb == "list") {
        if (!call.shape(2, {}, "user list", code))
            return code;
        const CoordResult<std::vector<UserRecord>> users = store_.listUsers();
        if (!users.ok())
            return call.failure(users.message);
        for (const UserRecord& user : users.value) {
            call.out << user.id << " " << user.email << (user.platformAdmin ? " platform_admin" : "")
                     << (user.disabled ? " disabled" : "") << "\n";
        }
        return kOk;
    }
    return call.usageError("user add|password|disable|enable|list ...");
}

int AdminCommand::workspaces_(Call& call)
{
    const std::string verb = call.words.size() > 1 ? call.word(1) : "";
    int code = kUsage;
    if (verb == "add") {
        if (!call.shape(3, {"owner"}, "workspace add <name> --owner=<email>", code))
            return code;
        // shape lets a missing --owner through, as it looks only for unknown options. Without this
        // test the lookup below would run with an empty email.
        if (!call.has("owner"))
            return call.usageError("workspace add <name> --owner=<email>");
        if (call.word(2).empty())
            return call.failure("Workspace name is empty");
        const CoordResult<UserRecord> owner = store_.findUserByEmail(call.option("owner"));
        if (!owner.ok())
            return call.failure(owner.message);
        // The owner is given as an email but recorded by user id, so the lookup above has to
        // succeed before the record can be built.
        WorkspaceRecord workspace{CoordTokens::newId("ws-"), call.word(2), owner.value.id, clock_.nowMs()};
        const CoordResult<WorkspaceRecord> created = store_.createWorkspace(workspace);
        if (!created.ok())
            return call.failure(created.message);
        call.out << "workspace " << created.value.id << " " << created.value.name << "\n";
        call.action = "workspace add";
        call.detail = created.value.id + " owner " + owner.value.id;
        return kOk;
    }
    if (verb == "list") {
        if (!call.shape(2, {}, "workspace list", code))
            return code;
        const CoordResult<std::vector<WorkspaceRecord>> all = store_.listWorkspaces();
        if (!all.ok())
            return call.failure(all.message);
        // Prints the owner's user id, not the email that was given to workspace add.
        for (const WorkspaceRecord& workspace : all.value)
            call.out << workspace.id << " " << workspace.name << " owner " << workspace.ownerUserId << "\n";
        return kOk;
    }
    return call.usageError("workspace add|list ...");
}

int AdminCommand::members_(Call& call)
{
    int code = kUsage;
    const char* form = "member add <workspace> <email> --role=owner|admin|member";
    // The size is tested first because word(1) is read before shape has confirmed the count.
    if (call.words.size() < 2 || call.word(1) != "add")
        return call.usageError(form);
    if (!call.shape(4, {"role"}, form, code))
        return code;
    // Without --role the user becomes a plain member, the least of the three roles. The spelling
    // is checked here, so setMember is handed one of these three words.
    const std::string role = call.option("role", "member");
    if (role != "owner" && role != "admin" && role != "member")
        return call.failure("Invalid role: " + role);
    const CoordResult<UserRecord> user = store_.findUserByEmail(call.word(3));
    if (!user.ok())
        return call.failure(user.message);
    // The workspace word is passed on as given, with no lookup here; a problem with it can show
    // only through the result of setMember.
    const CoordResult<> added = store_.setMember(call.word(2), user.value.id, role, clock_.nowMs());
    if (!added.ok())
        return call.failure(added.message);
    call.out << "member " << user.value.id << " " << role << " in " << call.word(2) << "\n";
    call.action = "member add";
    call.detail = call.word(2) + " " + user.value.id + " " + role;
    return kOk;
}

int AdminCommand::hotspots_(Call& call)
{
    const std::string verb = call.words.size() > 1 ? call.word(1) : "";
    int code = kUsage;
    if (verb == "add") {
        if (!call.shape(4, {"subnet", "mtu", "gateway", "auto_verify"},
                "hotspot add <workspace> <name> [--subnet=...] [--mtu=...] [--gateway=...] [--auto_verify=true|false]",
                code))
            return code;
        HotspotRecord hotspot;
        hotspot.id = CoordTokens::newId("hs-");
        hotspot.workspaceId = call.word(2);
        hotspot.name = call.word(3);
        hotspot.instance = config_.instance;
        hotspot.createdAtMs = clock_.nowMs();
        // The configured default goes in first, so that --auto_verify further down can override it
        // in either direction.
        hotspot.autoVerify = config_.autoVerifyByDefault();
        if (hotspot.name.empty())
            return call.failure("Hotspot name is empty");
        // Declared outside the block because the gateway check needs it later. It is meaningful
        // only when --subnet was given, which that check tells from hotspot.subnet being
        // non-empty.
        Ipv4Subnet subnet;
        if (call.has("subnet")) {
            std::string error;
            if (!AddressAllocator::parseSubnet(call.option("subnet"), 16, 30, subnet, &error))
                return call.failure(error);
            hotspot.subnet = AddressAllocator::formatAddress(subnet.network);
            hotspot.prefix = subnet.prefix;
        }
        if (call.has("mtu")) {
            const std::string text = call.option("mtu");
            int mtu = 0;
            // from_chars stops at the first character it cannot use and still reports success, so
            // the end pointer must be compared as well: "1400x" gives 1400 with end at the "x" and
            // is refused. Empty text and numbers too large for int are caught by ec. Both limits
            // are allowed values.
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), mtu);
            if (ec != std::errc() || end != text.data() + text.size() || mtu < 576 || mtu > 9000)
                return call.failure("MTU must be from 576 to 9000: " + text);
            hotspot.mtu = mtu;
        }
        if (call.has("gateway")) {
            std::uint32_t gateway = 0;
            if (!AddressAllocator::parseAddress(call.option("gateway"), gateway))
                return call.failure("Invalid gateway address: " + call.option("gateway"));
            if (!hotspot.subnet.empty() && !subnet.contains(gateway))
                return call.failure("Gateway " + call.option("gateway") + " is outside the subnet " + subnet.text());
            hotspot.gateway = call.option("gateway");
        }
        if (call.has("auto_verify") && !readBool(call.option("auto_verify"), hotspot.autoVerify))
            return call.failure("--auto_verify takes true or false");
        // Placed after both sources of the flag, so it holds whether the value came from the
        // configured default or from the option.
        if (hotspot.autoVerify && config_.profile == "prod")
            return call.failure("auto_verify is not allowed in the prod profile");
        // The address pool goes along for a hotspot that names no subnet. The lines below
        // therefore read created.value, which has the subnet actually stored, and not the local
        // record.
        const CoordResult<HotspotRecord> created = store_.createHotspot(hotspot, config_.addressPool);
        if (!created.ok())
            return call.failure(created.message);
        call.out << "hotspot " << created.value.id << " subnet " << created.value.subnet << "/" << created.value.prefix
                 << "\n";
        call.action = "hotspot add";
        call.detail = created.value.id + " in " + created.value.workspaceId + " subnet " + created.value.subnet + "/" +
            std::to_string(created.value.prefix);
        return kOk;
    }
    if (verb == "list") {
        if (!call.shape(3, {}, "hotspot list <workspace>", code))
            return code;
        // The record itself is not used: the lookup makes an unknown workspace end in an error
        // message before any listing is tried.
        const CoordResult<WorkspaceRecord> workspace = store_.findWorkspace(call.word(2));
        if (!workspace.ok())
            return call.failure(workspace.message);
        const CoordResult<std::vector<HotspotRecord>> all = store_.listHotspots(call.word(2));
        if (!all.ok())
            return call.failure(all.message);
        for (const HotspotRecord& h : all.value) {
            call.out << h.id << " " << h.name << " " << h.subnet << "/" << h.prefix << " mtu " << h.mtu
                     << (h.gateway.empty() ? "" : " gateway " + h.gateway) << (h.autoVerify ? " auto_verify" : "")
                     << "\n";
        }
        return kOk;
    }
    if (verb == "rotate-signer") {
        if (!call.shape(3, {}, "hotspot rotate-signer <hotspot>", code))
            return code;
        const CoordResult<HotspotRecord> hotspot = store_.findHotspot(call.word(2));
        if (!hotspot.ok())
            return call.failure(hotspot.message);
        BundleSigner::Options options;
        options.dataDir = config_.dataDir;
        options.instance = config_.instance;
        // Hours to seconds, widened to 64 bits before the multiplication: 24 hours become 86400.
        options.lifetimeS = std::int64_t(config_.bundleLifetimeH) * 3600;
        BundleSigner signer(store_, options);
        const CoordResult<SignerKeyRecord> rotated = signer.rotate(hotspot.value.id, clock_.nowMs());
        if (!rotated.ok())
            return call.failure(rotated.message);
        call.out << "hotspot " << hotspot.value.id << " signer " << rotated.value.id << "\n";
        call.action = "hotspot rotate-signer";
        call.detail = hotspot.value.id + " signer " + rotated.value.id;
        return kOk;
    }
    if (verb == "move") {
        if (!call.shape(3, {}, "hotspot move <hotspot> --instance=<name>", code))
            return code;
        // --instance is the service's own option: the instance named there
        // takes the hotspot.
        const std::string target = config_.instance;
        // Only a registered instance has the URL and relay address agents
        // are sent to.
        const CoordResult<InstanceRecord> instance = store_.findInstance(target);
        // Only NotFound is reworded, to name the instance that was asked for. Other failures keep
        // the store's message, so a read error is not mistaken for a wrong name.
        if (!instance.ok())
            return call.failure(instance.code == CoordCode::NotFound ? "Unknown instance: " + target : instance.message);
        // Runs after the instance was found, so a hotspot is not handed to a name the store has no
        // entry for. The URL printed below comes from that same entry.
        const CoordResult<HotspotRecord> moved = store_.setHotspotInstance(call.word(2), target, clock_.nowMs());
        if (!moved.ok())
            return call.failure(moved.message);
        call.out << "hotspot " << moved.value.id << " instance " << target << " " << instance.value.publicUrl << "\n"
                 << "its offline-bundle signer stays sealed: instance " << target
                 << " needs the same master key file in its data folder to sign\n";
        call.action = "hotspot move";
        call.detail = moved.value.id + " to " + target;
        return kOk;
    }
    return call.usageError("hotspot add|list|move|rotate-signer ...");
}

int AdminCommand::devices_(Call& call)
{
    const std::string verb = call.words.size() > 1 ? call.word(1) : "";
    int code = kUsage;
    DeviceRegistry::Settings settings;
    settings.deviceTokenLifetimeMs = config_.deviceTokenLifetimeMs();
    settings.quarantineMs = config_.quarantineMs();
    // Used by the verbs that change a device; list reads the store directly. Both lifetimes come
    // from the configuration and are set before the registry is built.
    DeviceRegistry registry(store_, clock_, settings);
    if (verb == "list") {
        if (!call.shape(2, {"workspace"}, "device list [--workspace=...]", code))
            return code;
        const CoordResult<std::vector<DeviceRecord>> all = store_.listDevices(call.option("workspace"));
        if (!all.ok())
            return call.failure(all.message);
        // A dash stands in for a missing hotspot or lease, so the first six columns keep their
        // places: a new device may read "<id> <workspace> - - off unverified". The words revoked
        // and gateway follow only when they apply.
        for (const DeviceRecord& d : all.value) {
            call.out << d.id << " " << d.workspaceId << " " << (d.hotspotId.empty() ? "-" : d.hotspotId) << " "
                     << (d.leaseIp.empty() ? "-" : d.leaseIp) << (d.desiredVpn ? " on" : " off")
                     << (d.verifiedAt.empty() ? " unverified" : " verified") << (d.revokedAt.empty() ? "" : " revoked")
                     << (d.gatewayEnabled ? " gateway" : "") << "\n";
        }
        return kOk;
    }
    if (verb == "verify" || verb == "revoke" || verb == "unassign") {
        if (!call.shape(3, {}, "device verify|revoke|unassign <id>", code))
            return code;
        // The three verbs each return the device record, so they can share the error handling,
        // output and audit lines. A fourth verb needs its own arm here and in the output below,
        // since the last arm of each takes whatever is left.
        const CoordResult<DeviceRecord> done = verb == "verify" ? registry.verify(call.word(2))
            : verb == "revoke"                                  ? registry.revoke(call.word(2))
                                                                : registry.adminUnassign(call.word(2));
        if (!done.ok())
            return call.failure(done.message);
        call.out << "device " << done.value.id << (verb == "verify" ? " verified" : verb == "revoke" ? " revoked" : " unassigned")
                 << "\n";
        call.action = "device " + verb;
        call.detail = done.value.id;
        return kOk;
    }
    if (verb == "assign") {
        if (!call.shape(4, {"enabled"}, "device assign <id> <hotspot> [--enabled=true|false]", code))
            return code;
        // Assigning turns the device on unless told otherwise. The gateway verb has no such
        // default and insists on an explicit --enabled.
        bool enabled = true;
        if (call.has("enabled") && !readBool(call.option("enabled"), enabled))
            return call.failure("--enabled takes true or false");
        const CoordResult<DeviceRecord> done = registry.adminAssign(call.word(2), call.word(3), enabled);
        if (!done.ok())
            return call.failure(done.message);
        // Hotspot and lease address are taken from the returned record, as the address is not
        // among the command's words.
        call.out << "device " << done.value.id << " assigned " << done.value.hotspotId << " " << done.value.leaseIp
                 << (enabled ? " on" : " off") << "\n";
        call.action = "device assign";
        call.detail = done.value.id + " " + done.value.hotspotId + " " + done.value.leaseIp;
        return kOk;
    }
    if (verb == "gateway") {
        if (!call.shape(3, {"enabled", "routes"}, "device gateway <id> --enabled=true|false [--routes=<JSON array>]",
                code))
            return code;
        bool enabled = false;
        if (!call.has("enabled") || !readBool(call.option("enabled"), enabled))
            return call.usageError("device gateway <id> --enabled=true|false [--routes=<JSON array>]");
        // Leaving out --routes hands over an empty JSON array, not a sign for "unchanged", so
        // routes that should apply have to be given with the call.
        const CoordResult<DeviceRecord> done = registry.setGateway(call.word(2), enabled, call.option("routes", "[]"));
        if (!done.ok())
            return call.failure(done.message);
        // Counted from the record the registry returned and not from the option, so the number
        // describes the device as it now stands.
        const std::size_t routes = RyJsonDocument::fromJson(RyString(done.value.siteRoutesJson)).array().size();
        call.out << "device " << done.value.id << " gateway " << (enabled ? "on" : "off") << " routes " << routes << "\n";
        call.action = "device gateway";
        call.detail = done.value.id + (enabled ? " on " : " off ") + done.value.siteRoutesJson;
        return kOk;
    }
    return call.usageError("device list|verify|revoke|unassign|assign|gateway ...");
}

int AdminCommand::transfers_(Call& call)
{
    const std::string verb = call.words.size() > 1 ? call.word(1) : "";
    int code = kUsage;
    if (verb == "list") {
        if (!call.shape(2, {}, "transfer list", code))
            return code;
        // Asks for pending transfers only, the ones still open to approval.
        const CoordResult<std::vector<TransferRecord>> all = store_.listTransfers("pending");
        if (!all.ok())
            return call.failure(all.message);
        for (const TransferRecord& t : all.value) {
            call.out << t.id << " " << t.deviceId << " " << t.fromWorkspaceId << " -> " << t.toWorkspaceId
                     << (t.toHotspotId.empty() ? "" : " " + t.toHotspotId) << " " << t.state << "\n";
        }
        return kOk;
    }
    if (verb == "approve") {
        if (!call.shape(3, {}, "transfer approve <id>", code))
            return code;
        // Read once, so that both times passed on come from the same moment. With now at 1000000
        // and a quarantine of 60000 ms, the last argument is 1060000.
        const std::int64_t now = clock_.nowMs();
        const CoordResult<DeviceRecord> moved = store_.approveTransfer(call.word(2), now, now + config_.quarantineMs());
        if (!moved.ok())
            return call.failure(moved.message);
        call.out << "transfer " << call.word(2) << " approved: device " << moved.value.id << " in "
                 << moved.value.workspaceId << "\n";
        call.action = "transfer approve";
        call.detail = call.word(2) + " " + moved.value.id + " " + moved.value.workspaceId;
        return kOk;
    }
    return call.usageError("transfer list|approve ...");
}

int AdminCommand::tokens_(Call& call)
{
    const std::string verb = call.words.size() > 1 ? call.word(1) : "";
    int code = kUsage;
    // The verb is checked before shape because both verbs share one form and one path; from here
    // on, anything that is not "rotate" is "revoke".
    if (verb != "rotate" && verb != "revoke")
        return call.usageError("token rotate|revoke <device>");
    if (!call.shape(3, {}, "token rotate|revoke <device>", code))
        return code;
    DeviceRegistry registry(store_, clock_, DeviceRegistry::Settings{});
    const CoordResult<> done = verb == "rotate" ? registry.rotateToken(call.word(2)) : registry.revokeTokens(call.word(2));
    if (!done.ok())
        return call.failure(done.message);
    // The registry's result carries no record or token, so the output can only name the device as
    // it was typed.
    call.out << "token of " << call.word(2) << (verb == "rotate" ? " rotated" : " revoked") << "\n";
    call.action = "token " + verb;
    call.detail = call.word(2);
    return kOk;
}

int AdminCommand::audit_(Call& call)
{
    int code = kUsage;
    // One word in total: this group has no verb, and "audit list" is a usage error.
    if (!call.shape(1, {"limit"}, "audit [--limit=N]", code))
        return code;
    int limit = 50;
    if (call.has("limit")) {
        const std::string text = call.option("limit");
        // On text that is no number, from_chars leaves limit at 50, which is within the range, so
        // it is ec that refuses "abc". The comparison with the end of the text refuses "20x".
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), limit);
        if (ec != std::errc() || end != text.data() + text.size() || limit < 1 || limit > 100000)
            return call.failure("--limit must be from 1 to 100000: " + text);
    }
    const CoordResult<std::vector<AuditRecord>> entries = store_.listAudit(limit);
    if (!entries.ok())
        return call.failure(entries.message);
    for (const AuditRecord& entry : entries.value) {
        call.out << entry.seq << " " << CoordTokens::rfc3339(entry.atMs) << " " << entry.actor << " " << entry.action
                 << " " << entry.detail << "\n";
    }
    return kOk;
}

// Queues a request for the hub and then polls the store until the request is done or the time is
// up. It runs outside a transaction, so the queued request can be seen and answered while this
// thread waits.
int AdminCommand::control_(Call& call)
{
    int code = kUsage;
    const char* form = "control send <device> vpn-start|vpn-stop|apply-config [--config=<JSON object>]";
    if (call.words.size() < 2 || call.word(1) != "send")
        return call.usageError(form);
    if (!call.shape(4, {"config"}, form, code))
        return code;
    const std::string& action = call.word(3);
    if (action != "vpn-start" && action != "vpn-stop" && action != "apply-config")
        return call.usageError(form);
    // Sent as it stands when --config is absent, so the request carries a JSON object in either
    // case.
    std::string config = "{}";
    if (call.has("config")) {
        RyString error;
        const RyJsonDocument document = RyJsonDocument::fromJson(RyString(call.option("config")), error, RyString());
        // Valid JSON is not enough: "[1]" parses without an error but is refused, as it is not an
        // object.
        if (!error.isEmpty() || !document.isObject())
            return call.failure("--config must be a JSON object");
        // Stores the parsed document written out again, not the text as typed.
        config = document.toJson().toStdString();
    }
    const CoordResult<DeviceRecord> device = store_.findDevice(call.word(2));
    if (!device.ok())
        return call.failure(device.message);
    ControlRequestRecord request;
    request.id = CoordTokens::newId("cr-");
    request.deviceId = device.value.id;
    request.action = action;
    request.configJson = config;
    request.createdAtMs = clock_.nowMs();
    const CoordResult<> queued = store_.queueControlRequest(request);
    if (!queued.ok())
        return call.failure(queued.message);
    // Set as soon as the request is queued and before the wait, so that run audits it whatever the
    // answer turns out to be.
    call.action = "control send";
    call.detail = request.id + " " + device.value.id + " " + action;
    // Only the hub, which holds the device's control channel, can deliver the
    // request; a device it does not hold is answered at once.
    std::string result;
    // Taken from the record read before queueing. The request is completed here with the result
    // that is printed, so it does not stay open for a device that may connect much later.
    if (!device.value.controlOnline) {
        result = "device offline";
        (void)store_.completeControlRequest(request.id, result, clock_.nowMs());
    } else {
        // Measured on the steady clock, so that setting the system time during the wait neither
        // shortens nor prolongs it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(controlWaitMs);
        for (;;) {
            const CoordResult<ControlRequestRecord> state = store_.findControlRequest(request.id);
            // A failed read does not end the wait; it is treated like an unfinished request and
            // tried again until the deadline.
            if (state.ok() && state.value.state == "done") {
                result = state.value.result;
                break;
            }
            // Tested after the lookup, so the store is read at least once, and an answer that came
            // in during the last pause is still found.
            if (std::chrono::steady_clock::now() >= deadline) {
                result = "no answer";
                (void)store_.completeControlRequest(request.id, result, clock_.nowMs());
                break;
            }
            // Blocks the calling thread between reads. The wait can therefore run past the
            // deadline by about one pause plus the time of a read.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    call.out << result << "\n";
    // Only the exact text "ok" counts as success. Any other answer is still printed on out, not
    // err, so a caller has to look at the exit code to tell them apart.
    return result == "ok" ? kOk : kFailed;
}
