// The bounded wait on a Windows Runtime asynchronous operation, on an operation the test controls: it ends with
// the operation's outcome, and an operation still running when the limit runs out is cancelled and released.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "platform/media.hpp"
#include "platform/win32/winrt.hpp"

namespace ostrel::platform::win32::winrt {
namespace {

constexpr IID kIidAsyncInfo = {0x00000036, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

struct AsyncInfoShape : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_Id(UINT32* id) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Status(int* status) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ErrorCode(HRESULT* code) = 0;
  virtual HRESULT STDMETHODCALLTYPE Cancel() = 0;
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
};

// An IAsyncOperation<IInspectable*> whose status the test sets; its result is itself.
class FakeOperation final : public IAsyncOperationAbi<IInspectable*> {
 public:
  std::atomic<int> status{0};
  HRESULT error = S_OK;
  std::atomic<int> cancels{0};
  std::atomic<long> refs{1};

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == kIidAsyncInfo) {
      *out = &info_;
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs); }
  ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--refs); }
  HRESULT STDMETHODCALLTYPE GetIids(ULONG*, IID**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Completed(IUnknown*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Completed(IUnknown**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetResults(IInspectable** results) override {
    if (status != 1) return static_cast<HRESULT>(0x8000000E);  // E_ILLEGAL_METHOD_CALL
    AddRef();
    *results = this;
    return S_OK;
  }

 private:
  struct Info final : AsyncInfoShape {
    FakeOperation* op;
    explicit Info(FakeOperation* o) : op(o) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override { return op->QueryInterface(iid, out); }
    ULONG STDMETHODCALLTYPE AddRef() override { return op->AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return op->Release(); }
    HRESULT STDMETHODCALLTYPE GetIids(ULONG*, IID**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Id(UINT32* id) override {
      *id = 1;
      return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Status(int* s) override {
      *s = op->status;
      return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ErrorCode(HRESULT* code) override {
      *code = op->error;
      return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Cancel() override {
      ++op->cancels;
      op->status = 2;
      return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Close() override { return S_OK; }
  };
  Info info_{this};
};

TEST(WinrtWaitTest, ARunningOperationIsCancelledWhenTheLimitRunsOut) {
  FakeOperation op;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(static_cast<std::uint32_t>(wait(&op, std::chrono::milliseconds(50))), kWaitTimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_EQ(op.cancels.load(), 1);
  EXPECT_EQ(op.refs.load(), 1) << "the wait gave back its reference";

  auto got = result_of<IInspectable>(&op, std::chrono::milliseconds(0));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().hr, static_cast<std::uint32_t>(HRESULT_FROM_WIN32(ERROR_CANCELLED)));
}

TEST(WinrtWaitTest, EndsWithTheOperationsOutcome) {
  struct Case {
    int status;
    HRESULT error;
    HRESULT expected;
  };
  for (const auto& c : {Case{1, S_OK, S_OK}, Case{3, E_ACCESSDENIED, E_ACCESSDENIED}, Case{3, S_OK, E_FAIL},
                        Case{2, S_OK, HRESULT_FROM_WIN32(ERROR_CANCELLED)}}) {
    FakeOperation op;
    op.status = c.status;
    op.error = c.error;
    EXPECT_EQ(wait(&op, std::chrono::seconds(60)), c.expected) << "status " << c.status;
    EXPECT_EQ(op.cancels.load(), 0);
    EXPECT_EQ(op.refs.load(), 1);
  }
}

TEST(WinrtWaitTest, TakesTheResultOnceCompletedAndReleasesIt) {
  FakeOperation op;
  op.status = 1;
  {
    auto got = result_of<IInspectable>(&op, std::chrono::seconds(60));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->get(), static_cast<IInspectable*>(&op));
    EXPECT_EQ(op.refs.load(), 2);
  }
  EXPECT_EQ(op.refs.load(), 1);
}

TEST(WinrtStringTest, RoundTripsUtf8) {
  auto s = Hstring::make(L"Caf\u00e9 \U0001F3B5");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->utf8(), "Caf\u00e9 \U0001F3B5");
  EXPECT_EQ(Hstring().utf8(), "");
}

}  // namespace
}  // namespace ostrel::platform::win32::winrt
