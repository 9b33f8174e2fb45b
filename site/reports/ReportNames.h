#pragma once

#include "store/Store.h"

#include <cstdint>
#include <map>
#include <string>

// The names beside the codes of a report or an export, read once from the lists that name them:
// the departments' and the branches' lists and the devices. A code missing from its list (one
// that history keeps after the list lost it) keeps the name recorded with the ratings, if any.
class ReportNames
{
public:
    explicit ReportNames(Store& store);

    // What a report shows for the rows of nobody's department or branch.
    static constexpr const char* kNoDepartment = "（无部门）";
    static constexpr const char* kNoBranch = "（无机构）";

    std::string department(const std::string& code, const std::string& recorded = {}) const;
    std::string branch(const std::string& code) const;
    std::string device(int32_t dev) const;

private:
    std::map<std::string, std::string> m_departments;
    std::map<std::string, std::string> m_branches;
    std::map<int32_t, std::string> m_devices;
};
