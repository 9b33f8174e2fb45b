#pragma once

#include "net/HttpMessage.h"

#include <string>

class LiveBoard;
class ManagerPages;
class Store;

// The board for a television on the wall: /admin/wall, opened with a wall's read-only token
// (vantrel-site wall add), large type and no controls, turning through the branches the wall
// shows. The page asks /admin/api/wall once a second with the token, so that a revoked token's
// page says so at once; the token travels in a header, never in an address a log would keep.
class WallBoard
{
public:
    static constexpr const char* kPagePath = "/admin/wall";
    static constexpr const char* kApiPath = "/admin/api/wall";
    // How often the page asks, and how long it shows each branch.
    static constexpr int kPollMs = 1000;
    static constexpr int kRotateSeconds = 20;
    static constexpr const char* kRevokedText = "此看板地址已停用，请向管理员索取新地址";
    static constexpr const char* kUnknownText = "看板地址无效";

    WallBoard(Store& store, ManagerPages& manager, LiveBoard& board);

    // The wall's rows and today's figures, or 401 for a token that is no wall's, 403 for a revoked one.
    HttpReply answer(const HttpRequest& request);

private:
    Store& m_store;
    LiveBoard& m_board;
};
