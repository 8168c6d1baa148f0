// The one-copy lock and its note on Windows carry an access list of the user's own. A copy run as
// administrator has a default access list for administrators only (so this test gives its own token
// one): a lock made from that alone would shut the same user's ordinary copies out, and a start that
// cannot open the page lock takes the Morvel on its port for another user's. Wine keeps the access list
// an object is made with but enforces none, so the list is read back rather than tried.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/instance.h"

namespace {

struct token_user {
    alignas(8) BYTE buf[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER)];
    PSID sid() { return reinterpret_cast<TOKEN_USER*>(buf)->User.Sid; }
};

// Gives this process's token a default access list for administrators and the system only, as an
// elevated copy's token has, until this goes.
struct administrators_default {
    HANDLE token = nullptr;
    std::vector<BYTE> before;
    bool set = false;
    administrators_default() {
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_ADJUST_DEFAULT, &token)) return;
        DWORD size = 0;
        GetTokenInformation(token, TokenDefaultDacl, nullptr, 0, &size);
        before.resize(size);
        if (!GetTokenInformation(token, TokenDefaultDacl, before.data(), size, &size)) return;
        PSECURITY_DESCRIPTOR sd = nullptr;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;GA;;;BA)(A;;GA;;;SY)", SDDL_REVISION_1, &sd,
                                                                  nullptr))
            return;
        BOOL present = FALSE, defaulted = FALSE;
        TOKEN_DEFAULT_DACL admins{};
        set = GetSecurityDescriptorDacl(sd, &present, &admins.DefaultDacl, &defaulted) &&
              SetTokenInformation(token, TokenDefaultDacl, &admins, sizeof admins);
        LocalFree(sd);
    }
    ~administrators_default() {
        if (set) SetTokenInformation(token, TokenDefaultDacl, before.data(), DWORD(before.size()));
        if (token) CloseHandle(token);
    }
};

// Whether an object's access list lets sid do everything (`all`, or the generic right standing for it)
// and lets in no one but sid and the system.
::testing::AssertionResult only_user(HANDLE object, PSID sid, DWORD all) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(object, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd) !=
        ERROR_SUCCESS)
        return ::testing::AssertionFailure() << "no access list can be read";
    LPWSTR text = nullptr;
    ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                         nullptr);
    const std::wstring shown = text ? text : L"";
    LocalFree(text);
    BYTE system[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof system;
    CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &size);
    bool user_may = false, others = false;
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) continue;
        const auto* a = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
        PSID who = const_cast<DWORD*>(&a->SidStart);
        if (a->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        if (EqualSid(who, sid))
            user_may = user_may || a->Mask == GENERIC_ALL || (a->Mask & all) == all;
        else if (!EqualSid(who, system))
            others = true;
    }
    LocalFree(sd);
    std::string narrow(shown.begin(), shown.end());
    if (!dacl) return ::testing::AssertionFailure() << "no access list of its own (the token's default, or none)";
    if (!user_may) return ::testing::AssertionFailure() << "the user may not do everything: " << narrow;
    if (others) return ::testing::AssertionFailure() << "others are let in: " << narrow;
    return ::testing::AssertionSuccess();
}

TEST(InstanceLockWindows, ALockOfTheUsersOwn) {
    token_user user;
    HANDLE token = nullptr;
    DWORD size = 0;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, user.buf, sizeof user.buf, &size));
    CloseHandle(token);
    administrators_default elevated;
    ASSERT_TRUE(elevated.set);

    const std::string name = "MorvelTestOwnLock" + std::to_string(GetCurrentProcessId());
    const std::wstring object = L"Local\\" + std::wstring(name.begin(), name.end());
    os_instance_lock lock;
    ASSERT_TRUE(lock.open(name));
    ASSERT_EQ(lock.wait(0), os_instance_lock::taken);
    ASSERT_TRUE(lock.note("8123"));

    const HANDLE mutex = OpenMutexW(READ_CONTROL, FALSE, object.c_str());
    ASSERT_NE(mutex, nullptr);
    EXPECT_TRUE(only_user(mutex, user.sid(), MUTEX_ALL_ACCESS));
    CloseHandle(mutex);
    const HANDLE note = OpenFileMappingW(READ_CONTROL, FALSE, (object + L".note").c_str());
    ASSERT_NE(note, nullptr);
    EXPECT_TRUE(only_user(note, user.sid(), SECTION_ALL_ACCESS));
    CloseHandle(note);

    // The same user's other copy opens both and sees the lock held, with its note.
    os_instance_lock other;
    ASSERT_TRUE(other.open(name));
    EXPECT_EQ(other.noted(), "8123");
}

}  // namespace
