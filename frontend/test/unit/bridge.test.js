import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createBridge } from '../../src/lib/bridge.js';

test('without the binding calls reject clearly and subscriptions do nothing', async () => {
  const bridge = createBridge({});
  await assert.rejects(bridge.call('ListApps'), { message: 'Esta janela não está ligada ao Quorvel: a operação ListApps não está disponível.' });
  assert.equal(bridge.has('ListApps'), false);
  const off = bridge.on('internal-browser:notice', () => {});
  assert.equal(typeof off, 'function');
  off();
  bridge.emit('internal-browser:frontend-ready', '{}');
});

test('rejections carry the back end text as the error message', async () => {
  const host = {
    quorvel: {
      call: (name) => (name === 'Text' ? Promise.reject('identificador inválido') : Promise.reject(new Error('url inválida'))),
      has: (name) => name === 'Text',
      on: () => undefined,
    },
  };
  const bridge = createBridge(host);
  await assert.rejects(bridge.call('Text'), (err) => err instanceof Error && err.message === 'identificador inválido');
  await assert.rejects(bridge.call('Other'), { message: 'url inválida' });
  assert.equal(bridge.has('Text'), true);
  assert.equal(typeof bridge.on('x', () => {}), 'function');
  host.quorvel.call = () => { throw new Error('síncrono'); };
  await assert.rejects(bridge.call('Any'), { message: 'síncrono' });
});
