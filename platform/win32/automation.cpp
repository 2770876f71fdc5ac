// The UI Automation client on the Windows API: one CUIAutomation8 (else CUIAutomation) per thread in the
// multithreaded apartment, the control view walker, FindAllBuildCache over descendants and the value pattern.
// Every call hands back its HRESULT unchanged.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <propvarutil.h>
// Wine's SDK header (mingw-w64's holds the identifiers only); the build links it in by itself.
#include <uiautomationclient.h>

#include <utility>

#include "platform/win32/factories.hpp"
#include "platform/win32/com.hpp"
#include "platform/win32/file_support.hpp"

// propsys exports these two, which neither mingw-w64's nor Wine's propvarutil.h declares.
extern "C" {
HRESULT WINAPI VariantToPropVariant(const VARIANT* from, PROPVARIANT* to);
HRESULT WINAPI PropVariantToBSTR(REFPROPVARIANT from, BSTR* to);
}

namespace ostrel::platform::win32::automation_detail {
namespace {

// CLSID_CUIAutomation and CLSID_CUIAutomation8 (Windows 8 and later, whose client takes time limits), which
// mingw-w64's uuid library lacks.
constexpr CLSID kClsidCuiAutomation{0xff48dba4, 0x60ef, 0x4201, {0xaa, 0x87, 0x54, 0x10, 0x3e, 0xef, 0x59, 0x4e}};
constexpr CLSID kClsidCuiAutomation8{0xe22ad333, 0xb25f, 0x460c, {0x83, 0xd0, 0x05, 0x81, 0x10, 0x73, 0x95, 0xc9}};
// A hung application holds a call for 20 s by default, far past the 5 s after which a tool's call is given up.
// Reaching a provider gets 2 s (a responsive one answers well within it) and one request 3 s: a hung window fails
// the call inside the tool's limit, while one walk of a large page still has most of that limit.
constexpr DWORD kConnectionTimeoutMs = 2000;
constexpr DWORD kTransactionTimeoutMs = 3000;
// What a call that succeeded without its object answers where the caller needs one.
constexpr std::uint32_t kNoObject = static_cast<std::uint32_t>(E_FAIL);

std::uint32_t code(HRESULT hr) { return static_cast<std::uint32_t>(hr); }

template <class T>
using Com = ComRef<T>;

// A BSTR an out-parameter fills, freed with the holder.
class Bstr {
 public:
  Bstr() = default;
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr() { ::SysFreeString(s_); }
  BSTR* put() { return &s_; }
  // A null BSTR is the empty text.
  std::u16string text() const {
    const UINT n = ::SysStringLen(s_);
    return n == 0 ? std::u16string() : std::u16string(reinterpret_cast<const char16_t*>(s_), n);
  }

 private:
  BSTR s_ = nullptr;
};

class Variant {
 public:
  Variant() { ::VariantInit(&v_); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  ~Variant() { ::VariantClear(&v_); }
  VARIANT* get() { return &v_; }

 private:
  VARIANT v_;
};

class PropVariant {
 public:
  PropVariant() { PropVariantInit(&v_); }
  PropVariant(const PropVariant&) = delete;
  PropVariant& operator=(const PropVariant&) = delete;
  ~PropVariant() { ::PropVariantClear(&v_); }
  PROPVARIANT* get() { return &v_; }

 private:
  PROPVARIANT v_;
};

// A text property read through a getter that fills a BSTR.
template <class Getter>
std::expected<std::u16string, std::uint32_t> read_text(Getter&& get) {
  Bstr s;
  if (const HRESULT hr = get(s.put()); FAILED(hr)) return std::unexpected(code(hr));
  return s.text();
}

Rect rect_of(const RECT& r) {
  return Rect{static_cast<std::int32_t>(r.left), static_cast<std::int32_t>(r.top), static_cast<std::int32_t>(r.right),
              static_cast<std::int32_t>(r.bottom)};
}

// COM for the calling thread, joined once and kept for the thread's life; a thread already in another apartment
// stays there, which CoCreateInstance serves as well.
void join_apartment() { (void)::CoInitializeEx(nullptr, COINIT_MULTITHREADED); }

class WinValuePattern final : public AutomationValuePattern {
 public:
  explicit WinValuePattern(Com<IUIAutomationValuePattern> p) : p_(std::move(p)) {}
  std::expected<std::u16string, std::uint32_t> current_value() override {
    return read_text([&](BSTR* out) { return p_->get_CurrentValue(out); });
  }
  std::expected<void, std::uint32_t> set_value(const std::u16string& value) override {
    BSTR text = ::SysAllocStringLen(reinterpret_cast<const OLECHAR*>(value.data()), static_cast<UINT>(value.size()));
    if (!text) return std::unexpected(code(E_OUTOFMEMORY));
    const HRESULT hr = p_->SetValue(text);
    ::SysFreeString(text);
    if (FAILED(hr)) return std::unexpected(code(hr));
    return {};
  }

 private:
  Com<IUIAutomationValuePattern> p_;
};

// The client an element came from, shared by everything made from it: FindAll's condition is one of its own.
using Uia = std::shared_ptr<Com<IUIAutomation>>;

// The element of a successful call, or null when the call handed out none.
AutomationNodeRef node_of(const Uia& uia, Com<IUIAutomationElement> e);

class WinNode final : public AutomationNode {
 public:
  WinNode(Uia uia, Com<IUIAutomationElement> e) : uia_(std::move(uia)), e_(std::move(e)) {}
  IUIAutomationElement* raw() const { return e_.get(); }

  std::expected<std::u16string, std::uint32_t> current_name() override {
    return read_text([&](BSTR* out) { return e_->get_CurrentName(out); });
  }
  std::expected<std::u16string, std::uint32_t> current_automation_id() override {
    return read_text([&](BSTR* out) { return e_->get_CurrentAutomationId(out); });
  }
  std::expected<std::u16string, std::uint32_t> current_localized_control_type() override {
    return read_text([&](BSTR* out) { return e_->get_CurrentLocalizedControlType(out); });
  }
  std::expected<std::int32_t, std::uint32_t> current_control_type() override {
    CONTROLTYPEID id = 0;
    if (const HRESULT hr = e_->get_CurrentControlType(&id); FAILED(hr)) return std::unexpected(code(hr));
    return static_cast<std::int32_t>(id);
  }
  std::expected<bool, std::uint32_t> current_is_enabled() override { return flag(&IUIAutomationElement::get_CurrentIsEnabled); }
  std::expected<bool, std::uint32_t> current_is_offscreen() override {
    return flag(&IUIAutomationElement::get_CurrentIsOffscreen);
  }
  std::expected<Rect, std::uint32_t> current_bounding_rectangle() override {
    RECT r{};
    if (const HRESULT hr = e_->get_CurrentBoundingRectangle(&r); FAILED(hr)) return std::unexpected(code(hr));
    return rect_of(r);
  }
  std::expected<std::shared_ptr<AutomationValuePattern>, std::uint32_t> value_pattern() override {
    Com<IUnknown> object;
    if (const HRESULT hr = e_->GetCurrentPattern(UIA_ValuePatternId, object.put()); FAILED(hr))
      return std::unexpected(code(hr));
    if (!object) return std::shared_ptr<AutomationValuePattern>();
    Com<IUIAutomationValuePattern> pattern;
    if (const HRESULT hr = object->QueryInterface(__uuidof(IUIAutomationValuePattern),
                                                  reinterpret_cast<void**>(pattern.put()));
        FAILED(hr))
      return std::unexpected(code(hr));
    if (!pattern) return std::shared_ptr<AutomationValuePattern>();
    return std::make_shared<WinValuePattern>(std::move(pattern));
  }
  std::expected<std::u16string, std::uint32_t> value_property() override {
    Variant value;
    if (const HRESULT hr = e_->GetCurrentPropertyValue(UIA_ValueValuePropertyId, value.get()); FAILED(hr))
      return std::unexpected(code(hr));
    // An element without the property answers VT_EMPTY or the not-supported object (VT_UNKNOWN), both of which
    // PropVariantToBSTR would turn into a text ("" and an encoding of the object): neither is a value.
    if (V_VT(value.get()) != VT_BSTR) return std::unexpected(code(DISP_E_TYPEMISMATCH));
    PropVariant converted;
    if (const HRESULT hr = ::VariantToPropVariant(value.get(), converted.get()); FAILED(hr))
      return std::unexpected(code(hr));
    Bstr text;
    if (const HRESULT hr = ::PropVariantToBSTR(*converted.get(), text.put()); FAILED(hr))
      return std::unexpected(code(hr));
    return text.text();
  }
  std::expected<void, std::uint32_t> set_focus() override {
    if (const HRESULT hr = e_->SetFocus(); FAILED(hr)) return std::unexpected(code(hr));
    return {};
  }
  std::expected<std::shared_ptr<AutomationArray>, std::uint32_t> find_all_descendants(AutomationCacheMode mode) override;
  std::expected<std::u16string, std::uint32_t> cached_name() override {
    return read_text([&](BSTR* out) { return e_->get_CachedName(out); });
  }
  std::expected<std::u16string, std::uint32_t> cached_automation_id() override {
    return read_text([&](BSTR* out) { return e_->get_CachedAutomationId(out); });
  }
  std::expected<std::u16string, std::uint32_t> cached_localized_control_type() override {
    return read_text([&](BSTR* out) { return e_->get_CachedLocalizedControlType(out); });
  }
  std::expected<bool, std::uint32_t> cached_is_enabled() override { return flag(&IUIAutomationElement::get_CachedIsEnabled); }

 private:
  std::expected<bool, std::uint32_t> flag(HRESULT (STDMETHODCALLTYPE IUIAutomationElement::*get)(BOOL*)) {
    BOOL value = FALSE;
    if (const HRESULT hr = (e_.get()->*get)(&value); FAILED(hr)) return std::unexpected(code(hr));
    return value != FALSE;
  }

  Uia uia_;
  Com<IUIAutomationElement> e_;
};

AutomationNodeRef node_of(const Uia& uia, Com<IUIAutomationElement> e) {
  if (!e) return nullptr;
  return std::make_shared<WinNode>(uia, std::move(e));
}

IUIAutomationElement* raw_of(const AutomationNodeRef& node) {
  const auto* n = dynamic_cast<const WinNode*>(node.get());
  return n ? n->raw() : nullptr;
}

class WinArray final : public AutomationArray {
 public:
  WinArray(Uia uia, Com<IUIAutomationElementArray> a) : uia_(std::move(uia)), a_(std::move(a)) {}
  std::expected<std::int32_t, std::uint32_t> length() override {
    int n = 0;
    if (const HRESULT hr = a_->get_Length(&n); FAILED(hr)) return std::unexpected(code(hr));
    return static_cast<std::int32_t>(n);
  }
  std::expected<AutomationNodeRef, std::uint32_t> element(std::int32_t index) override {
    Com<IUIAutomationElement> e;
    if (const HRESULT hr = a_->GetElement(index, e.put()); FAILED(hr)) return std::unexpected(code(hr));
    return node_of(uia_, std::move(e));
  }

 private:
  Uia uia_;
  Com<IUIAutomationElementArray> a_;
};

class WinWalker final : public AutomationWalker {
 public:
  WinWalker(Uia uia, Com<IUIAutomationTreeWalker> w) : uia_(std::move(uia)), w_(std::move(w)) {}
  std::expected<AutomationNodeRef, std::uint32_t> first_child(const AutomationNodeRef& node) override {
    return step(node, &IUIAutomationTreeWalker::GetFirstChildElement);
  }
  std::expected<AutomationNodeRef, std::uint32_t> next_sibling(const AutomationNodeRef& node) override {
    return step(node, &IUIAutomationTreeWalker::GetNextSiblingElement);
  }

 private:
  std::expected<AutomationNodeRef, std::uint32_t> step(
      const AutomationNodeRef& node,
      HRESULT (STDMETHODCALLTYPE IUIAutomationTreeWalker::*move)(IUIAutomationElement*, IUIAutomationElement**)) {
    IUIAutomationElement* from = raw_of(node);
    if (!from) return std::unexpected(code(E_INVALIDARG));
    Com<IUIAutomationElement> to;
    if (const HRESULT hr = (w_.get()->*move)(from, to.put()); FAILED(hr)) return std::unexpected(code(hr));
    return node_of(uia_, std::move(to));
  }

  Uia uia_;
  Com<IUIAutomationTreeWalker> w_;
};

// The thread's client: made on first use, in the apartment the thread is in, and kept for the thread's life. A
// failed creation keeps nothing, so the next call tries again.
thread_local Uia t_uia;

// Null when CoCreateInstance succeeded without an object.
std::expected<Uia, std::uint32_t> thread_uia() {
  if (t_uia) return t_uia;
  join_apartment();
  Com<IUIAutomation> made;
  HRESULT hr = ::CoCreateInstance(kClsidCuiAutomation8, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IUIAutomation),
                                  made.out());
  if (FAILED(hr) || !made)
    hr = ::CoCreateInstance(kClsidCuiAutomation, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IUIAutomation), made.out());
  if (FAILED(hr)) return std::unexpected(code(hr));
  if (!made) return Uia();
  // Only CUIAutomation8's client has the limits; without them a call waits as long as the system lets it.
  if (Com<IUIAutomation2> limited; SUCCEEDED(made.as(__uuidof(IUIAutomation2), limited)) && limited) {
    (void)limited->put_ConnectionTimeout(kConnectionTimeoutMs);
    (void)limited->put_TransactionTimeout(kTransactionTimeoutMs);
  }
  t_uia = std::make_shared<Com<IUIAutomation>>(std::move(made));
  return t_uia;
}

class WinClient final : public AutomationClient {
 public:
  explicit WinClient(Uia uia) : uia_(std::move(uia)) {}

  std::expected<AutomationNodeRef, std::uint32_t> root_element() override {
    Com<IUIAutomationElement> e;
    if (const HRESULT hr = (*uia_)->GetRootElement(e.put()); FAILED(hr)) return std::unexpected(code(hr));
    return node_of(uia_, std::move(e));
  }
  std::expected<AutomationNodeRef, std::uint32_t> element_from_handle(std::uint64_t hwnd) override {
    Com<IUIAutomationElement> e;
    if (const HRESULT hr = (*uia_)->ElementFromHandle(reinterpret_cast<UIA_HWND>(static_cast<std::uintptr_t>(hwnd)), e.put());
        FAILED(hr))
      return std::unexpected(code(hr));
    return node_of(uia_, std::move(e));
  }
  std::expected<AutomationNodeRef, std::uint32_t> focused_element() override {
    Com<IUIAutomationElement> e;
    if (const HRESULT hr = (*uia_)->GetFocusedElement(e.put()); FAILED(hr)) return std::unexpected(code(hr));
    return node_of(uia_, std::move(e));
  }
  std::expected<std::shared_ptr<AutomationWalker>, std::uint32_t> control_view_walker() override {
    Com<IUIAutomationTreeWalker> w;
    if (const HRESULT hr = (*uia_)->get_ControlViewWalker(w.put()); FAILED(hr)) return std::unexpected(code(hr));
    if (!w) return std::shared_ptr<AutomationWalker>();
    return std::make_shared<WinWalker>(uia_, std::move(w));
  }

 private:
  Uia uia_;
};

std::expected<std::shared_ptr<AutomationArray>, std::uint32_t> WinNode::find_all_descendants(AutomationCacheMode mode) {
  Com<IUIAutomationCondition> all;
  if (const HRESULT hr = (*uia_)->CreateTrueCondition(all.put()); FAILED(hr)) return std::unexpected(code(hr));
  if (!all) return std::unexpected(kNoObject);
  Com<IUIAutomationCacheRequest> request;
  if (const HRESULT hr = (*uia_)->CreateCacheRequest(request.put()); FAILED(hr)) return std::unexpected(code(hr));
  if (!request) return std::unexpected(kNoObject);
  for (const PROPERTYID property : {UIA_NamePropertyId, UIA_AutomationIdPropertyId, UIA_LocalizedControlTypePropertyId,
                                    UIA_IsEnabledPropertyId})
    if (const HRESULT hr = request->AddProperty(property); FAILED(hr)) return std::unexpected(code(hr));
  // A request searches the control view unless told otherwise; the true condition keeps the raw view FindAll
  // searches with it, so that the same elements come back.
  if (const HRESULT hr = request->put_TreeFilter(all.get()); FAILED(hr)) return std::unexpected(code(hr));
  const auto element_mode = mode == AutomationCacheMode::Live ? AutomationElementMode_Full : AutomationElementMode_None;
  if (const HRESULT hr = request->put_AutomationElementMode(element_mode); FAILED(hr)) return std::unexpected(code(hr));
  Com<IUIAutomationElementArray> found;
  if (const HRESULT hr = e_->FindAllBuildCache(TreeScope_Descendants, all.get(), request.get(), found.put());
      FAILED(hr))
    return std::unexpected(code(hr));
  if (!found) return std::shared_ptr<AutomationArray>();
  return std::make_shared<WinArray>(uia_, std::move(found));
}

class WinAutomation final : public Automation {
 public:
  std::expected<std::shared_ptr<AutomationClient>, std::uint32_t> create_client() override {
    auto uia = thread_uia();
    if (!uia) return std::unexpected(uia.error());
    if (!*uia) return std::shared_ptr<AutomationClient>();
    return std::make_shared<WinClient>(std::move(*uia));
  }

  std::expected<AutomationElement, std::uint32_t> element_from_point(std::int32_t x, std::int32_t y) override {
    auto uia = thread_uia();
    if (!uia) return std::unexpected(uia.error());
    if (!*uia) return std::unexpected(kNoObject);
    Com<IUIAutomationElement> e;
    if (const HRESULT hr = (**uia)->ElementFromPoint(POINT{x, y}, e.put()); FAILED(hr)) return std::unexpected(code(hr));
    if (!e) return std::unexpected(kNoObject);
    WinNode node(*uia, std::move(e));
    auto utf8 = [](std::expected<std::u16string, std::uint32_t> text) -> std::optional<std::string> {
      if (!text) return std::nullopt;
      return narrow(std::wstring_view(reinterpret_cast<const wchar_t*>(text->data()), text->size()), Utf::Lossy);
    };
    AutomationElement out;
    if (auto r = node.current_bounding_rectangle()) out.rect = *r;
    out.name = utf8(node.current_name());
    out.automation_id = utf8(node.current_automation_id());
    if (auto t = node.current_control_type()) out.control_type = *t;
    return out;
  }
};

}  // namespace
}  // namespace ostrel::platform::win32::automation_detail

namespace ostrel::platform::win32 {

std::shared_ptr<Automation> make_automation() { return std::make_shared<automation_detail::WinAutomation>(); }

}  // namespace ostrel::platform::win32
