// SPDX-License-Identifier: GPL-2.0
/*
 * The clock and power control files of the co-processor, as the daemon
 * meets them on the device:
 *   /sys/kernel/kvo_freq_cool/{cpu_freq,ipu_freq,lpddr_freq,ipu_clock_gating,sys200}
 *   /sys/devices/platform/200000.pcie/power_mode
 * Each keeps the bytes of the last write it received, exactly as received
 * (the daemon writes 32 bytes: the value, then NULs), and reading it gives
 * them back, so a test reads what the daemon wrote.
 *
 * /sys/kernel/morvik_vm/ holds what tests set and read:
 *   short_write  -1 (the default): every write is taken whole; N >= 0: one
 *                write is accepted at most N bytes, and the writer must
 *                write the rest (0: a write takes nothing and returns 0)
 *   stores       one line per write received, oldest first:
 *                "<file> <bytes offered> <bytes accepted>"
 *   clear        writing anything empties "stores"
 *
 * It also reports the system's sleep on the console, where the host watches
 * for it: "morvik-vm: suspending" and "morvik-vm: resumed".
 */
#include <linux/device.h>
#include <linux/kobject.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/platform_device.h>
#include <linux/suspend.h>
#include <linux/sysfs.h>

#define VALUE_MAX 64
#define STORES_MAX 3072

struct kvo_value {
	const char *name;
	char bytes[VALUE_MAX];
	size_t size;
};

static DEFINE_MUTEX(kvo_lock);
static struct kvo_value kvo_values[] = {
	{ .name = "cpu_freq" },	{ .name = "ipu_freq" },	{ .name = "lpddr_freq" },
	{ .name = "ipu_clock_gating" }, { .name = "sys200" }, { .name = "power_mode" },
};
static int short_write = -1;
static char stores[STORES_MAX];
static size_t stores_len;

static struct kvo_value *kvo_find(const char *name)
{
	size_t i;

	for (i = 0; i < ARRAY_SIZE(kvo_values); i++)
		if (!strcmp(kvo_values[i].name, name))
			return &kvo_values[i];
	return NULL;
}

static ssize_t kvo_show_value(const char *name, char *buf)
{
	struct kvo_value *value = kvo_find(name);
	ssize_t size;

	mutex_lock(&kvo_lock);
	size = value->size;
	memcpy(buf, value->bytes, size);
	mutex_unlock(&kvo_lock);
	return size;
}

static ssize_t kvo_store_value(const char *name, const char *buf, size_t count)
{
	struct kvo_value *value = kvo_find(name);
	size_t accepted = count;

	mutex_lock(&kvo_lock);
	if (short_write >= 0 && accepted > short_write)
		accepted = short_write;
	if (accepted > VALUE_MAX)
		accepted = VALUE_MAX;
	memcpy(value->bytes, buf, accepted);
	value->size = accepted;
	if (stores_len + 64 < STORES_MAX)
		stores_len += scnprintf(stores + stores_len, STORES_MAX - stores_len,
					"%s %zu %zu\n", name, count, accepted);
	mutex_unlock(&kvo_lock);
	return accepted;
}

static ssize_t freq_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return kvo_show_value(attr->attr.name, buf);
}

static ssize_t freq_store(struct kobject *kobj, struct kobj_attribute *attr,
			  const char *buf, size_t count)
{
	return kvo_store_value(attr->attr.name, buf, count);
}

static struct kobj_attribute cpu_freq_attr = __ATTR(cpu_freq, 0664, freq_show, freq_store);
static struct kobj_attribute ipu_freq_attr = __ATTR(ipu_freq, 0664, freq_show, freq_store);
static struct kobj_attribute lpddr_freq_attr = __ATTR(lpddr_freq, 0664, freq_show, freq_store);
static struct kobj_attribute ipu_gating_attr =
	__ATTR(ipu_clock_gating, 0664, freq_show, freq_store);
static struct kobj_attribute sys200_attr = __ATTR(sys200, 0664, freq_show, freq_store);

static struct attribute *freq_attrs[] = {
	&cpu_freq_attr.attr, &ipu_freq_attr.attr, &lpddr_freq_attr.attr,
	&ipu_gating_attr.attr, &sys200_attr.attr, NULL,
};
static const struct attribute_group freq_group = { .attrs = freq_attrs };

static ssize_t power_mode_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return kvo_show_value("power_mode", buf);
}

static ssize_t power_mode_store(struct device *dev, struct device_attribute *attr,
				const char *buf, size_t count)
{
	return kvo_store_value("power_mode", buf, count);
}

static DEVICE_ATTR_RW(power_mode);

static ssize_t short_write_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", short_write);
}

static ssize_t short_write_store(struct kobject *kobj, struct kobj_attribute *attr,
				 const char *buf, size_t count)
{
	int limit;
	int err = kstrtoint(buf, 10, &limit);

	if (err)
		return err;
	if (limit < -1)
		return -EINVAL;
	mutex_lock(&kvo_lock);
	short_write = limit;
	mutex_unlock(&kvo_lock);
	return count;
}

static ssize_t stores_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	ssize_t size;

	mutex_lock(&kvo_lock);
	size = min_t(size_t, stores_len, PAGE_SIZE);
	memcpy(buf, stores, size);
	mutex_unlock(&kvo_lock);
	return size;
}

static ssize_t clear_store(struct kobject *kobj, struct kobj_attribute *attr,
			   const char *buf, size_t count)
{
	mutex_lock(&kvo_lock);
	stores_len = 0;
	mutex_unlock(&kvo_lock);
	return count;
}

static struct kobj_attribute short_write_attr = __ATTR_RW(short_write);
static struct kobj_attribute stores_attr = __ATTR_RO(stores);
static struct kobj_attribute clear_attr = __ATTR_WO(clear);

static struct attribute *control_attrs[] = {
	&short_write_attr.attr, &stores_attr.attr, &clear_attr.attr, NULL,
};
static const struct attribute_group control_group = { .attrs = control_attrs };

static int kvo_pm_event(struct notifier_block *nb, unsigned long event, void *unused)
{
	if (event == PM_SUSPEND_PREPARE)
		pr_err("morvik-vm: suspending\n");
	else if (event == PM_POST_SUSPEND)
		pr_err("morvik-vm: resumed\n");
	return NOTIFY_DONE;
}

static struct notifier_block kvo_pm_notifier = { .notifier_call = kvo_pm_event };
static struct kobject *freq_kobj;
static struct kobject *control_kobj;
static struct platform_device *pcie_device;

static void kvo_cleanup(void)
{
	if (pcie_device) {
		device_remove_file(&pcie_device->dev, &dev_attr_power_mode);
		platform_device_unregister(pcie_device);
	}
	if (control_kobj)
		kobject_put(control_kobj);
	if (freq_kobj)
		kobject_put(freq_kobj);
}

static int __init kvo_init(void)
{
	int err = -ENOMEM;

	freq_kobj = kobject_create_and_add("kvo_freq_cool", kernel_kobj);
	control_kobj = kobject_create_and_add("morvik_vm", kernel_kobj);
	if (!freq_kobj || !control_kobj)
		goto fail;
	err = sysfs_create_group(freq_kobj, &freq_group);
	if (!err)
		err = sysfs_create_group(control_kobj, &control_group);
	if (err)
		goto fail;
	pcie_device = platform_device_register_simple("200000.pcie", PLATFORM_DEVID_NONE, NULL, 0);
	if (IS_ERR(pcie_device)) {
		err = PTR_ERR(pcie_device);
		pcie_device = NULL;
		goto fail;
	}
	err = device_create_file(&pcie_device->dev, &dev_attr_power_mode);
	if (err)
		goto fail;
	return register_pm_notifier(&kvo_pm_notifier);
fail:
	kvo_cleanup();
	return err;
}

static void __exit kvo_exit(void)
{
	unregister_pm_notifier(&kvo_pm_notifier);
	kvo_cleanup();
}

module_init(kvo_init);
module_exit(kvo_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Clock and power control files of the emulated co-processor");
