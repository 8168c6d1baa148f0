// Objects of which each thread has its own (scratch buffers, caches), made at the thread's first use and
// deleted when the thread ends.
#pragma once

// Runs release(object) when the calling thread ends (for the first thread, when the program exits).
void vek_at_thread_end(void (*release)(void*), void* object);

// The calling thread's own T. Each use names a type of its own (a struct in the user's file), so each
// gets its own object per thread.
//
// The thread_local holds a pointer only, and the object lives on the heap. Where the compiler emulates
// thread-local storage (mingw-w64's), that storage is freed when the thread ends *before* the
// destructors of thread_local objects run: a thread_local std::vector would be destroyed from freed
// memory and hand a stale pointer to free. A plain pointer has no destructor, and the object it leads
// to is deleted from the C++ run-time's own list of thread-end work, which lives outside that storage.
template <class T>
T& vek_per_thread() {
    thread_local T* mine = nullptr;
    if (!mine) [[unlikely]] {
        mine = new T();
        vek_at_thread_end(
            [](void* p) {
                mine = nullptr;  // a use later in the thread's end makes a new one (and frees it again)
                delete static_cast<T*>(p);
            },
            mine);
    }
    return *mine;
}
