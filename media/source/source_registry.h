// A registry of shared sources (proxies, pushers): one object per key, with
// the number of its users in the object's ref_count. Creation runs under the
// registry's lock; the last release destroys the object after the lock is
// let go, since destruction joins the source's threads.
#pragma once

#include <map>
#include <mutex>
#include <string>

template <class T>
class SourceRegistry {
public:
    // One more reference of the object for key; create() makes it (or
    // returns null) when the key is new.
    template <class Create>
    T *get(const char *key, Create create)
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = map.find(key);
        if (it != map.end()) {
            it->second->ref_count++;
            return it->second;
        }
        T *obj = create();
        if (obj == nullptr) {
            return nullptr;
        }
        obj->ref_count = 1;
        map[key] = obj;
        return obj;
    }

    // Drops one reference of the object registered under key.
    void release(const char *key)
    {
        T *dead = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto it = map.find(key);
            if (it == map.end() || --it->second->ref_count > 0) {
                return;
            }
            dead = it->second;
            map.erase(it);
        }
        delete dead;
    }

    template <class Fn>
    void forEach(Fn fn)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto &e : map) {
            fn(e.second);
        }
    }

    int size()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return (int)map.size();
    }

    // References of key's object, -1 when none is registered.
    int refs(const char *key)
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = map.find(key);
        return it != map.end() ? it->second->ref_count : -1;
    }

private:
    std::mutex mutex;
    std::map<std::string, T *> map;
};
