#pragma once

// A function bound to an object: called with the object first and the handler's arguments after
// it. Unset while its function is null. A copy is two pointers, not one atomic value: one that
// another thread may change is copied under the lock that guards it (the serial port's receive
// handler under its handler mutex), so that the reader sees the function and its object together.
template <typename Signature>
class Bound;

template <typename R, typename... Args>
class Bound<R(Args...)> {
public:
    using Function = R (*)(void* object, Args...);

    Bound() = default;
    Bound(Function function, void* object) : function_(function), object_(object) {}

    // Binds a member function: Bound<void(int)>::Of<&Panel::OnLink>(panel).
    template <auto Method, typename T>
    static Bound Of(T* object)
    {
        return Bound([](void* self, Args... args) -> R { return (static_cast<T*>(self)->*Method)(args...); },
                     object);
    }

    bool IsSet() const { return function_ != nullptr; }
    R operator()(Args... args) const { return function_(object_, args...); }

private:
    Function function_ = nullptr;
    void* object_ = nullptr;
};
