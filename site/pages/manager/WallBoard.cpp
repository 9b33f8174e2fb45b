/*
 * Serves the wall board's page and its JSON API as open routes, so no manager login guards them,
 * and the API's only check is the request's bearer token. answer hashes the token, looks the wall
 * up by that hash, and refuses an unknown or revoked wall. For a known wall it builds the reply
 * from LiveBoard's rows and today's figures, asked for through a viewer account that holds the
 * wall's branches. Both routes pass their reply through ManagerPages::secure before returning it.
 */
#include "pages/manager/WallBoard.h"

#include "common/Log.h"
#include "net/JsonReply.h"
#include "pages/manager/LiveBoard.h"
#include "pages/manager/ManagerPages.h"
#include "pairing/Pairing.h"
#include "store/Store.h"

#include <algorithm>

using nlohmann::json;

namespace {

// A token longer than this is not hashed: it is answered like an unknown wall, with a 401.
constexpr size_t kMaxTokenBytes = 128;

// "Bearer TOKEN" of the Authorization header; empty when there is none.
std::string bearer(const HttpRequest& request)
{
    const std::string& header = request.header("authorization");
    const std::string scheme = "Bearer ";
    // The scheme must match case for case and be followed by at least one character, so "Bearer "
    // alone gives an empty token.
    if (header.size() <= scheme.size() || header.compare(0, scheme.size(), scheme) != 0)
        return {};
    return header.substr(scheme.size());
}

} // namespace

WallBoard::WallBoard(Store& store, ManagerPages& manager, LiveBoard& board) : m_store(store), m_board(board)
{
    manager.addOpenRoute(kPagePath, [](const HttpRequest&) {
        HttpReply reply = ManagerPages::webFile("/admin/wall.html");
        ManagerPages::secure(reply);
        return reply;
    });
    manager.addOpenRoute(kApiPath, [this](const HttpRequest& request) {
        HttpReply reply = answer(request);
        ManagerPages::secure(reply);
        return reply;
    });
}

HttpReply WallBoard::answer(const HttpRequest& request)
{
    const std::string token = bearer(request);
    // The store finds the token by its hash: what is compared is never the secret itself.
    const std::optional<Wall> wall =
        token.empty() || token.size() > kMaxTokenBytes ? std::nullopt : m_store.findWall(Pairing::secretHash(token));
    if (!wall) {
        SiteLog::warn("wall_refused", {{"peer", request.peer}});
        return jsonReply({{"error", kUnknownText}}, 401);
    }
    // Revocation is checked only after the wall is found, so a revoked token gets its own 403 and
    // text, apart from an unknown one.
    if (wall->revokedAt)
        return jsonReply({{"error", kRevokedText}, {"revoked", true}}, 403);
    // The wall stands in as a viewer account holding the wall's branches, and that account is what
    // the board's rows are asked for.
    const ManagerUser reach{wall->name, AdminRole::Viewer, {}, wall->branches};
    // The branches it turns through: those it was given, else every branch that has a device.
    json devices = m_board.rows(reach);
    std::vector<std::string> codes = wall->branches;
    // Device rows can repeat a branch; sorting and then unique leaves each code once, in ascending
    // order.
    if (codes.empty()) {
        for (const json& row : devices)
            codes.push_back(row["branch"].get<std::string>());
        std::sort(codes.begin(), codes.end());
        codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
    }
    json branches = json::array();
    for (const std::string& code : codes) {
        const std::optional<NamedCode> named = m_store.findCode(CodeList::Branches, code);
        // A code missing from the branches' list still appears, with an empty name.
        branches.push_back({{"code", code}, {"name", named ? named->name : ""}});
    }
    return jsonReply({{"name", wall->name},
                      {"pollMs", kPollMs},
                      {"rotateSeconds", kRotateSeconds},
                      {"branches", branches},
                      {"devices", devices},
                      {"today", m_board.today(wall->branches)}});
}
