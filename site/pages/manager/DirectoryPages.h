#pragma once

#include "net/HttpMessage.h"
#include "store/Store.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>

class ManagerPages;
class Clock;
class DevicePages;
class DeviceService;
class EvaluatorHub;
class Store;
struct ManagerUser;

// The staff directory and the devices in the manager's pages (site/web/admin/staff.* and
// devices.*): lists, additions and changes, staff photos and passwords, pairing with its QR code,
// revoking a device's pages. Every route needs an admin; every change is checked here with a
// Chinese text the page shows as it stands, and goes into the audit log (never a password). A
// branch-limited account lists and changes the staff and devices of its branches only, and puts
// none into another branch.
class DirectoryPages
{
public:
    // pages: whether a device has a page connected; hub: the pages a revoke closes; devices: who
    // goes off duty when their account is disabled or their password changed.
    DirectoryPages(Store& store, ManagerPages& manager, EvaluatorHub& hub, DevicePages& pages, DeviceService& devices,
                   Clock& clock, int minPasswordLength);

private:
    HttpReply listStaff(const HttpRequest& request, const ManagerUser& user);
    HttpReply addStaff(const HttpRequest& request, const ManagerUser& user);
    HttpReply editStaff(const HttpRequest& request, const ManagerUser& user);
    HttpReply enableStaff(const HttpRequest& request, const ManagerUser& user);
    HttpReply staffPhoto(const HttpRequest& request, const ManagerUser& user);
    HttpReply staffPassword(const HttpRequest& request, const ManagerUser& user);
    HttpReply listDepartments(const HttpRequest& request, const ManagerUser& user);
    HttpReply addDepartment(const HttpRequest& request, const ManagerUser& user);
    HttpReply editDepartment(const HttpRequest& request, const ManagerUser& user);
    HttpReply listBranches(const HttpRequest& request, const ManagerUser& user);
    HttpReply addBranch(const HttpRequest& request, const ManagerUser& user);
    HttpReply editBranch(const HttpRequest& request, const ManagerUser& user);
    HttpReply changeCode(const HttpRequest& request, const ManagerUser& user, CodeList list, bool add);
    HttpReply listDevices(const HttpRequest& request, const ManagerUser& user);
    HttpReply addDevice(const HttpRequest& request, const ManagerUser& user);
    HttpReply renameDevice(const HttpRequest& request, const ManagerUser& user);
    HttpReply pairDevice(const HttpRequest& request, const ManagerUser& user);
    HttpReply revokeDevice(const HttpRequest& request, const ManagerUser& user);
    // The refusal when the device is unknown or of a branch the account does not reach.
    std::optional<HttpReply> deviceProblem(const ManagerUser& user, int32_t dev);

    Store& m_store;
    ManagerPages& m_manager;
    EvaluatorHub& m_hub;
    DevicePages& m_pages;
    DeviceService& m_devices;
    Clock& m_clock;
    const int m_minPasswordLength;
};
