#pragma once
// A first-in first-out ring of trivially copyable frames whose storage is taken once and kept:
// an actor's recent input frames, appended on every solved frame and dropped from the front as
// they age, without an allocation per frame. The storage grows (doubling) only when full.
#include <cstddef>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>

namespace plimo::rigwise {

template <class T>
class FrameRing {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

 public:
  // Slots reserved at the first append: untouched pages cost no memory until frames reach them.
  explicit FrameRing(std::size_t first_capacity = 4096) : first_capacity_(first_capacity ? first_capacity : 1) {}
  FrameRing(const FrameRing&) = delete;
  FrameRing& operator=(const FrameRing&) = delete;

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  const T& front() const { return slot(0); }
  const T& back() const { return slot(size_ - 1); }
  const T& operator[](std::size_t i) const { return slot(i); }

  void push_back(const T& v) {
    if (size_ == capacity_) grow();
    std::construct_at(data_.get() + (head_ + size_) % capacity_, v);
    ++size_;
  }
  void pop_front() {
    head_ = (head_ + 1) % capacity_;
    --size_;
  }
  void clear() {
    head_ = 0;
    size_ = 0;
  }

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;
    const_iterator() = default;
    const_iterator(const FrameRing* ring, std::size_t i) : ring_(ring), i_(i) {}
    reference operator*() const { return (*ring_)[i_]; }
    pointer operator->() const { return &(*ring_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++i_;
      return was;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    const FrameRing* ring_ = nullptr;
    std::size_t i_ = 0;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

 private:
  struct Free {
    void operator()(T* p) const { ::operator delete(static_cast<void*>(p)); }
  };

  const T& slot(std::size_t i) const { return data_[(head_ + i) % capacity_]; }

  void grow() {
    const std::size_t wanted = capacity_ ? 2 * capacity_ : first_capacity_;
    std::unique_ptr<T[], Free> bigger(static_cast<T*>(::operator new(wanted * sizeof(T))));
    for (std::size_t i = 0; i < size_; ++i) std::construct_at(bigger.get() + i, slot(i));
    data_ = std::move(bigger);
    capacity_ = wanted;
    head_ = 0;
  }

  std::unique_ptr<T[], Free> data_;
  std::size_t first_capacity_;
  std::size_t capacity_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace plimo::rigwise
