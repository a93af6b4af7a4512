// The image tool's console commands: their checks, their header and their progress
// pictures, and the program's main flow over them.
#pragma once

#include <memory>
#include <string>

#include "imagetool/FileMgr.h"

class CKespCreateCmd {
public:
    explicit CKespCreateCmd(const char* name) : m_name(name) {}
    virtual ~CKespCreateCmd() = default;

    // 0 when the command line is usable, else the code the program returns.
    virtual int Validate() = 0;
    virtual void PrintHeader(CVeltaFileMgr* manager) = 0;
    virtual void PrintProgress(CVeltaFileMgr* manager) = 0;

    const std::string& Name() const { return m_name; }

private:
    std::string m_name;
};

class CKespCreateCmdCreate : public CKespCreateCmd {
public:
    CKespCreateCmdCreate() : CKespCreateCmd("create") {}
    int Validate() override;
    void PrintHeader(CVeltaFileMgr* manager) override;
    void PrintProgress(CVeltaFileMgr* manager) override;
};

class CKespCreateCmdVerify : public CKespCreateCmd {
public:
    CKespCreateCmdVerify() : CKespCreateCmd("verify") {}
    int Validate() override;
    void PrintHeader(CVeltaFileMgr* manager) override;
    void PrintProgress(CVeltaFileMgr* manager) override;
};

class CKespCreateCmdRecover : public CKespCreateCmd {
public:
    CKespCreateCmdRecover() : CKespCreateCmd("recover") {}
    int Validate() override;
    void PrintHeader(CVeltaFileMgr* manager) override;
    void PrintProgress(CVeltaFileMgr* manager) override;
};

// The whole program: banner, command line, checks, job and finish line. Returns the
// job's result (the process exit status is made from it by the caller).
int RunGrelm(int argc, char** argv);
