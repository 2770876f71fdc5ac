#pragma once
// One object per thread, made on the thread's first use. Under mingw-w64's emulated thread storage the destructor
// of a thread_local object can run after the thread's storage was freed, which crashes the thread's exit; there
// each thread's object is kept until the process ends instead. Declare the variable as a reference, which has no
// destructor of its own:  thread_local Foo& foo = kit::per_thread<Foo, struct FooTag>();
namespace ostrel::kit {

template <class T, class Tag>
T& per_thread() {
#if defined(_WIN32)
  thread_local T* object = nullptr;
  if (object == nullptr) object = new T();  // kept for the rest of the process
  return *object;
#else
  thread_local T object;
  return object;
#endif
}

}  // namespace ostrel::kit
