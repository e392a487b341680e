<?php
// QUORVEL_DATA_SERVER_ROUTER_V2: managed by Quorvel. Every request to the
// app's PHP server passes here; changes to this file are replaced.
declare(strict_types=1);

// The Host names this server answers to: loopback, and the LAN address the
// program passes when local-network access is on. Any other name (a
// DNS-rebinding one) never reaches the app or its data.
function quorvel_router_host_allowed(): bool
{
    $host = strtolower(trim((string) ($_SERVER['HTTP_HOST'] ?? '')));
    $port = (string) ($_SERVER['SERVER_PORT'] ?? '');
    $names = ['127.0.0.1', 'localhost'];
    $lan = strtolower(trim((string) getenv('QUORVEL_DATA_SERVER_LAN_HOST')));
    if ($lan !== '') {
        $names[] = $lan;
    }
    foreach ($names as $name) {
        if ($host === $name . ':' . $port) {
            return true;
        }
    }
    return false;
}

// "." and ".." resolved, "\" read as "/", lower case; always starts with "/".
function quorvel_router_clean_path(string $path): string
{
    $parts = [];
    foreach (explode('/', str_replace('\\', '/', $path)) as $segment) {
        if ($segment === '' || $segment === '.') {
            continue;
        }
        if ($segment === '..') {
            array_pop($parts);
            continue;
        }
        $parts[] = $segment;
    }
    return strtolower('/' . implode('/', $parts));
}

// The database, its side files (which hold committed rows under WAL) and the
// backup folder are never served.
function quorvel_router_forbidden(string $cleanPath): bool
{
    if ($cleanPath === '/api/backup' || str_starts_with($cleanPath, '/api/backup/')) {
        return true;
    }
    $last = basename($cleanPath);
    return preg_match('/\.(sqlite3?|db)(-wal|-shm|-journal)?$/', $last) === 1;
}

// The file the built-in server would take for the path: the path itself, or
// the first file on the way (the rest is path info).
function quorvel_router_target_file(string $root, string $decoded): ?string
{
    $current = $root;
    foreach (explode('/', str_replace('\\', '/', $decoded)) as $segment) {
        if ($segment === '' || $segment === '.') {
            continue;
        }
        $current .= DIRECTORY_SEPARATOR . $segment;
        if (is_file($current)) {
            $real = realpath($current);
            return $real === false ? $current : $real;
        }
        if (!is_dir($current)) {
            return null;
        }
    }
    return null;
}

function quorvel_router_inside(string $root, string $file): bool
{
    return $file === $root || str_starts_with($file, $root . DIRECTORY_SEPARATOR);
}

function quorvel_router_entry_handles_actions(string $entry): bool
{
    if (!is_file($entry)) {
        return false;
    }
    $source = (string) @file_get_contents($entry);
    if ($source === '') {
        return false;
    }
    foreach (["\$_GET['action']", '$_GET["action"]', "\$_REQUEST['action']", '$_REQUEST["action"]'] as $read) {
        if (str_contains($source, $read)) {
            return true;
        }
    }
    return false;
}

function quorvel_router_run(string $script): bool
{
    chdir(dirname($script));
    require $script;
    return true;
}

function quorvel_router(): bool
{
    $root = realpath(__DIR__);
    if ($root === false) {
        $root = __DIR__;
    }
    // Which app folder this server serves, so that the program never takes a
    // server of another app (or of another data root) on the same port for its own.
    header('X-Quorvel-App-Root: ' . sha1($root));
    if (!quorvel_router_host_allowed()) {
        http_response_code(403);
        header('Content-Type: text/plain; charset=utf-8');
        echo 'host não permitido';
        return true;
    }

    $uri = $_SERVER['REQUEST_URI'] ?? '/';
    $path = is_string($uri) ? parse_url($uri, PHP_URL_PATH) : null;
    if (!is_string($path) || $path === '') {
        $path = '/';
    }
    $decoded = rawurldecode($path);
    $appEntry = $root . DIRECTORY_SEPARATOR . 'index.php';
    $apiEntry = $root . DIRECTORY_SEPARATOR . 'api' . DIRECTORY_SEPARATOR . 'index.php';

    $target = quorvel_router_target_file($root, $decoded);
    $forbidden = quorvel_router_forbidden(quorvel_router_clean_path($decoded));
    if (!$forbidden && $target !== null) {
        $seen = quorvel_router_inside($root, $target) ? substr($target, strlen($root)) : basename($target);
        $forbidden = quorvel_router_forbidden(quorvel_router_clean_path($seen));
    }
    if ($forbidden) {
        http_response_code(403);
        return true;
    }

    $action = $_GET['action'] ?? '';
    $action = is_string($action) ? trim($action) : '';
    if ($action !== '') {
        $normalised = rtrim($path, '/');
        if ($normalised === '') {
            $normalised = '/';
        }
        if ($normalised === '/' && quorvel_router_entry_handles_actions($appEntry)) {
            return quorvel_router_run($appEntry);
        }
        if (in_array($normalised, ['/', '/api', '/api/index.php', '/api/api.php'], true) && is_file($apiEntry)) {
            return quorvel_router_run($apiEntry);
        }
    }

    if ($target !== null && quorvel_router_inside($root, $target)) {
        return false;
    }
    if ($path === '/' && is_file($appEntry)) {
        return quorvel_router_run($appEntry);
    }
    $page = $root . DIRECTORY_SEPARATOR . 'index.html';
    if ($path === '/' && is_file($page)) {
        header('Content-Type: text/html; charset=utf-8');
        readfile($page);
        return true;
    }
    return false;
}

return quorvel_router();
